// The frame every panel page shares (menu, header, footer) and the alert box.
#pragma once

#include <string>
#include <string_view>

// A page's head, up to the opening of the page body, and its footer; each has one slot.
struct PageFrame {
  std::string head_before_title;
  std::string head_after_title;
  std::string footer_before_script;
  std::string footer_after_script;

  // The head with its title slot filled, and the footer with its script slot filled; the
  // texts go in as they stand.
  std::string finalHead(std::string_view title) const;
  std::string finalFooter(std::string_view script) const;
};

// The frame for the page key "home", "config" or "log" (which menu entry is active; any other
// key marks none), in the language current now.
PageFrame initHTML(std::string_view page);

// "<div class=\"alert STYLE mb-md\">MESSAGE</div>"; both go in as they stand.
std::string alert(std::string_view message, std::string_view style);
