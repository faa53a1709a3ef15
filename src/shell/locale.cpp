// The control panel's texts in English and French, and the Locale that is current for the run.
#include "shell/locale.hpp"

#include <array>

namespace {

struct Entry {
  const char* key;
  const char* en;
  const char* fr;
};

// French texts are UTF-8 with precomposed letters; the pages send them as they stand.
constexpr std::array<Entry, 31> kTexts = {{
    {"pallumet_user", "Pallumet user", "Utilisateur Pallumet"},
    {"pallumet_api_key", "Pallumet API key", "Clé API Pallumet"},
    {"language", "Language", "Langue"},
    {"save", "Save", "Valider"},
    {"conf_saved", "Configuration saved!", "Paramétrage enregistré!"},
    {"conf_saved_err", "Error saving configuration.", "Erreur enregistrement paramétrage"},
    {"connected", "Connected", "Connecté"},
    {"connecting", "Connecting...", "Connexion..."},
    {"disconnected", "Disconnected", "Déconnecté"},
    {"unknown_status", "Unknown status", "État inconnu"},
    {"qorl_is_not_running", "Qorl WS is not running", "Qorl WS est arreté"},
    {"disconnect", "Disconnect", "Déconnecter"},
    {"connect", "Connect", "Connexion"},
    {"stop", "Stop", "Arrêter"},
    {"account", "Account", "Libellé du compte"},
    {"please_save_config", "Please review and save this configuration",
     "Veuillez vérifier et enregistrer cette configuration"},
    {"status", "Status", "État"},
    {"configuration", "Configuration", "Paramétrage"},
    {"config_has_changed",
     "The configuration file has been modified. You must disconnect and reconnect to use the new "
     "configuration.",
     "Le fichier de configuration a été modifié. Vous devez vous déconnecter puis vous "
     "reconnecter pour utiliser la nouvelle configuration."},
    {"store_id", "Store id", "Id boutique"},
    {"error", "Error", "Erreur"},
    {"error_user", "Invalid user", "Id utilisateur erroné"},
    {"error_api_key", "Invalid key", "Clé erronée"},
    {"error_parse_form", "Error parsing form data", "Erreur de lecture du formulaire"},
    {"error_account_name", "Invalid account name", "Libellé de compte erroné"},
    {"error_store_id", "Invalid store id", "Id boutique erroné"},
    {"error_lang", "Invalid language", "Choix langue invalide"},
    {"error_reading_conf", "Error reading conf", "Erreur de lecture du paramétrage"},
    {"error_request_error", "Request error", "Erreur requête"},
    {"error_server_down", "Network error", "Erreur réseau"},
    {"error_server_response", "Bad server response", "Réponse serveur erronée"},
}};

} // namespace

// Never destroyed: panel threads may still look texts up while the process ends.
CurrentLocale& i18n = *new CurrentLocale;

std::string Locale::get(std::string_view id) const {
  // Only the exact code selects French: "FR", "fr-FR" and every other code read English.
  const auto& texts = lang == "fr" ? fr : en;
  auto found = texts.find(std::string(id));
  if (found == texts.end()) {
    return {};
  }
  return found->second;
}

void initI18n(std::string lang) {
  auto next = std::make_shared<Locale>();
  next->lang = std::move(lang);
  next->en.reserve(kTexts.size());
  next->fr.reserve(kTexts.size());
  for (const Entry& entry : kTexts) {
    next->en.emplace(entry.key, entry.en);
    next->fr.emplace(entry.key, entry.fr);
  }
  // Published only once complete, so a page being built never sees a half-filled table.
  i18n.store(std::move(next));
}

std::string tr(std::string_view id) {
  std::shared_ptr<const Locale> current = i18n.load();
  // Before the run has built the first Locale there is nothing to look up.
  if (!current) {
    return {};
  }
  return current->get(id);
}
