// The pages' scripts: asset files with {{name}} placeholders that the handlers fill in.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

using ScriptValues = std::vector<std::pair<std::string_view, std::string>>;

// One script element holding the asset `asset_name` with each "{{name}}" replaced by its value,
// escaped for a quoted JavaScript string, or by its entry in `expressions`, which is inserted as
// it stands (JavaScript the panel wrote itself). An unknown placeholder is left as it stands.
std::string pageScript(std::string_view asset_name, const ScriptValues& values,
                       const ScriptValues& expressions = {});

// A JavaScript expression for the URL of `path` on the panel: the configured address, or, when
// the panel listens on every interface (empty host), the address the page was opened with.
std::string panelUrlExpression(std::string_view host, std::string_view port, std::string_view path);

// Escapes `text` for a single- or double-quoted JavaScript string inside a <script> element;
// ordinary host names, ports and panel texts pass unchanged.
std::string jsStringContent(std::string_view text);
