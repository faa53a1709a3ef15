// Localisation: lookups in both languages, language codes, and switching while pages read.
#include "shell/locale.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

// Loads the language tables with initI18n and checks the texts that tr then returns. The current
// Locale is shared by the whole process through i18n, so each test sets the language it needs
// before looking anything up. This list is the reference for completeness: its 31 keys are looked
// up in both tables, and the reader threads of the last test go through it while the main thread
// keeps switching the language.
const std::vector<std::string> kAllKeys = {"pallumet_user",
                                           "pallumet_api_key",
                                           "language",
                                           "save",
                                           "conf_saved",
                                           "conf_saved_err",
                                           "connected",
                                           "connecting",
                                           "disconnected",
                                           "unknown_status",
                                           "qorl_is_not_running",
                                           "disconnect",
                                           "connect",
                                           "stop",
                                           "account",
                                           "please_save_config",
                                           "status",
                                           "configuration",
                                           "config_has_changed",
                                           "store_id",
                                           "error",
                                           "error_user",
                                           "error_api_key",
                                           "error_parse_form",
                                           "error_account_name",
                                           "error_store_id",
                                           "error_lang",
                                           "error_reading_conf",
                                           "error_request_error",
                                           "error_server_down",
                                           "error_server_response"};

// Returns a copy of the table just installed, so later switches do not alter what the caller
// holds. Another thread switching between the two lines could put its own language into the copy.
Locale currentFor(const std::string& lang) {
  initI18n(lang);
  return *i18n.load();
}

TEST(Locale, BothTablesHoldEveryKey) {
  Locale locale = currentFor("en");
  // Matches the number of keys in kAllKeys. Together with the lookups below it shows that a table
  // has no key beyond the list, so a new text needs both this number and the list changed.
  EXPECT_EQ(locale.en.size(), 31u);
  EXPECT_EQ(locale.fr.size(), 31u);
  for (const std::string& key : kAllKeys) {
    EXPECT_FALSE(locale.en[key].empty()) << key;
    EXPECT_FALSE(locale.fr[key].empty()) << key;
  }
}

TEST(Locale, FrenchOnlyForExactlyFr) {
  struct Case {
    std::string lang;
    std::string status;
  };
  for (const Case& c : std::vector<Case>{{"fr", "\xC3\x89tat"}, // precomposed É
                                         {"en", "Status"},
                                         {"FR", "Status"},
                                         {"fr-FR", "Status"},
                                         {"de", "Status"},
                                         {"", "Status"},
                                         {" fr", "Status"}}) {
    initI18n(c.lang);
    EXPECT_EQ(tr("status"), c.status) << "'" << c.lang << "'";
    // The code is kept as it was given even when the texts fall back to English: "fr-FR" shows
    // "Status", yet lang stays "fr-FR".
    EXPECT_EQ(i18n.load()->lang, c.lang);
  }
}

TEST(Locale, TextsAreExactUtf8) {
  initI18n("fr");
  // The literal is split because a hex escape takes in every hex digit after it: joined up, the
  // "c" of "connect" would become part of \xA9.
  EXPECT_EQ(tr("disconnected"), "D\xC3\xA9"
                                "connect\xC3\xA9");
  EXPECT_EQ(tr("stop"), "Arr\xC3\xAAter");
  EXPECT_EQ(tr("qorl_is_not_running"), "Qorl WS est arret\xC3\xA9");
  EXPECT_EQ(tr("config_has_changed"),
            "Le fichier de configuration a \xC3\xA9t\xC3\xA9 modifi\xC3\xA9. Vous devez vous "
            "d\xC3\xA9"
            "connecter puis vous reconnecter pour utiliser la nouvelle configuration.");
  initI18n("en");
  EXPECT_EQ(tr("connecting"), "Connecting...");
  EXPECT_EQ(tr("qorl_is_not_running"), "Qorl WS is not running");
  EXPECT_EQ(tr("error_server_response"), "Bad server response");
}

TEST(Locale, UnknownKeyGivesEmptyText) {
  for (const char* lang : {"en", "fr"}) {
    initI18n(lang);
    // An unknown key gives neither the key itself nor an error, so a misspelt key shows up only as
    // a blank text.
    EXPECT_EQ(tr("no_such_key"), "") << lang;
    EXPECT_EQ(tr(""), "") << lang;
    EXPECT_EQ(tr("Status"), "") << lang; // keys are case-sensitive
  }
}

// Pages keep looking texts up while a save switches the language: every lookup gets a whole
// table, old or new, never an empty or half-built one.
TEST(Locale, SwitchingWhileLookingUpNeverGivesEmptyText) {
  initI18n("en");
  std::atomic<bool> stop = false;
  std::atomic<int> empty_lookups = 0;
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        for (const std::string& key : kAllKeys) {
          // Failures are counted here and checked once after the joins, rather than reported from
          // inside the threads for each lookup.
          if (tr(key).empty()) {
            ++empty_lookups;
          }
        }
      }
    });
  }
  for (int i = 0; i < 500; ++i) {
    // Even rounds install French and odd ones English, so the last round, 499, leaves English in
    // place.
    initI18n(i % 2 == 0 ? "fr" : "en");
  }
  // Has to come before the joins, which would otherwise never return. A reader looks at the flag
  // only between passes, so it still finishes the list it is on.
  stop = true;
  for (std::thread& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(empty_lookups, 0);
}

} // namespace
