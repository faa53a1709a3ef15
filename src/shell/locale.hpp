// The control panel's texts in English and French, and the current language.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

struct Locale {
  std::string lang; // as given; only exactly "fr" selects French
  std::unordered_map<std::string, std::string> en;
  std::unordered_map<std::string, std::string> fr;

  // The text for `id` in this Locale's language; empty for an unknown key.
  std::string get(std::string_view id) const;
};

// The current Locale: published whole, never changed once published.
class CurrentLocale {
public:
  std::shared_ptr<const Locale> load() const {
    std::lock_guard lock(mu_);
    return current_;
  }
  void store(std::shared_ptr<const Locale> next) {
    std::lock_guard lock(mu_);
    current_ = std::move(next);
  }

private:
  mutable std::mutex mu_;
  std::shared_ptr<const Locale> current_;
};

extern CurrentLocale& i18n;

// Builds a complete Locale for `lang` and makes it current in one step.
void initI18n(std::string lang);
// A text looked up in the current Locale.
std::string tr(std::string_view id);
