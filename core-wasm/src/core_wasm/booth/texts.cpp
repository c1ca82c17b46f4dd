// Everything the booth says to visitors, in German, English and French.

#include "core_wasm/booth/booth.hpp"
#include "core_wasm/base/js.hpp"

namespace core_wasm::booth {

// Key, then de, en, fr. Spaces are plain spaces throughout (also before "?",
// "!", ":" and "»" in French).
const std::array<TextRow, 36> TEXTS{{
    {"title", {"Fotobox", "Photo booth", "Photomaton"}},
    {"cta", {"Foto machen", "Take a photo", "Prendre une photo"}},
    {"consent", {"Wird auf den Bildschirmen gezeigt und nach {days} Tagen gelöscht", "Shown on screens and deleted after {days} days", "Affichée sur les écrans et supprimée après {days} jours"}},
    {"consent_kept", {"Wird auf den Bildschirmen gezeigt", "Shown on screens", "Affichée sur les écrans"}},
    {"go", {"Los geht’s", "Let’s go", "C’est parti"}},
    {"cancel", {"Abbrechen", "Cancel", "Annuler"}},
    {"ready", {"Jetzt", "Take it now", "Maintenant"}},
    {"auto", {"Startet in {s} s von selbst", "Starts by itself in {s} s", "Démarre tout seul dans {s} s"}},
    {"develop", {"Wird entwickelt …", "Developing …", "Développement …"}},
    {"opening", {"Kamera startet …", "Camera starting …", "La caméra démarre …"}},
    {"everyone", {"Alle im Bild?", "Everyone in the picture?", "Tout le monde est dans le cadre ?"}},
    {"smile", {"Lächeln!", "Smile!", "Souriez !"}},
    {"keep", {"Behalten", "Keep", "Garder"}},
    {"again", {"Nochmal", "Again", "Encore"}},
    {"again_left", {"Noch {n}×", "{n} left", "Encore {n}×"}},
    {"keep_hint", {"Ohne Antwort wird das Foto verworfen", "With no answer the photo is discarded", "Sans réponse, la photo est effacée"}},
    {"posting", {"Wird gespeichert …", "Saving …", "Enregistrement …"}},
    {"done", {"Fertig", "Done", "Terminé"}},
    {"take_home", {"Dein Foto zum Mitnehmen", "Your photo to take home", "Ta photo à emporter"}},
    {"scan", {"Mit dem Handy scannen", "Scan with your phone", "Scanne avec ton téléphone"}},
    {"pending", {"Erscheint nach einer kurzen Prüfung auf den Bildschirmen", "Appears on the screens after a quick check", "Apparaît sur les écrans après une courte vérification"}},
    {"closed", {"Die Fotobox öffnet {time}", "The photo booth opens {time}", "Le photomaton ouvre {time}"}},
    {"closed_now", {"Die Fotobox ist gerade geschlossen", "The photo booth is closed right now", "Le photomaton est fermé pour le moment"}},
    {"phone", {"Oder mit dem Handy", "Or with your phone", "Ou avec ton téléphone"}},
    {"camera_off", {"Die Kamera ist aus. Schalte „Kamera an“ ein, dann kannst du hier ein Foto machen.", "The camera is off. Turn on “Camera on” to take a photo here.", "La caméra est éteinte. Active « Caméra activée » pour prendre une photo ici."}},
    {"phone_only", {"Mach ein Foto mit deinem Handy", "Take a photo with your phone", "Prends une photo avec ton téléphone"}},
    {"hint", {"Zeig auf den Knopf und führe Daumen und Zeigefinger zusammen", "Point at the button and bring thumb and finger together", "Vise le bouton et rapproche le pouce de l’index"}},
    {"hint_dwell", {"Zeig auf den Knopf und halte die Hand still", "Point at the button and hold your hand still", "Vise le bouton et garde la main immobile"}},
    {"error_camera", {"Die Kamera ist gerade nicht bereit. Gleich nochmal.", "The camera is not ready right now. Try again in a moment.", "La caméra n’est pas prête. Réessaie dans un instant."}},
    {"error_upload", {"Das Foto konnte nicht gesendet werden. Gleich nochmal.", "The photo could not be sent. Try again in a moment.", "La photo n’a pas pu être envoyée. Réessaie dans un instant."}},
    {"error_busy", {"Einen Moment, gleich ist die Fotobox wieder frei.", "One moment, the photo booth is free again shortly.", "Un instant, le photomaton est bientôt libre."}},
    {"error_camera_off", {"Die Fotobox-Kamera ist aus", "The booth camera is off", "La caméra du photomaton est éteinte"}},
    {"error_camera_busy", {"Die Kamera ist gerade besetzt. Gleich nochmal.", "The camera is busy right now. Try again in a moment.", "La caméra est occupée. Réessaie dans un instant."}},
    {"camera_busy_wait", {"Die Kamera ist gleich frei …", "The camera is busy, one moment …", "La caméra est occupée …"}},
    {"look_at_camera", {"Schau in die Kamera", "Look at the camera", "Regarde la caméra"}},
    {"rehearsal", {"Probe: nichts wird gespeichert", "Rehearsal: nothing is saved", "Répétition : rien n’est enregistré"}},
}};

namespace {

// A linear search that gives a pointer into TEXTS, valid for the whole run, or null for an unknown
// key.
const TextRow* row(std::string_view key) {
  for (const auto& r : TEXTS)
    if (r.key == key) return &r;
  return nullptr;
}

// The row is used without a null test, so the key must exist in TEXTS. Callers here pass
// "consent", "consent_kept" or a result of error_row; renaming one of those rows means changing it
// here too. Lang's codes index the columns and so must follow their order: de, en, fr.
std::string_view text_of(std::string_view key, Lang lang) { return row(key)->text[lang.code]; }

// Plain ASCII only. Bytes of other UTF-8 characters are refused, so "{größe}" is no placeholder
// and stays as written.
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The variables: an object's entries holding a number or a text.
Json read_vars(const Json* vars) {
  // The result is an object even without usable input, so texts can search it without checking.
  // Booleans, nulls and nested values are left out, and their placeholders then stay visible in
  // the text.
  Json out = Json::object();
  if (vars == nullptr || !vars->is_object()) return out;
  for (auto it = vars->begin(); it != vars->end(); ++it)
    if (it->is_number() || it->is_string()) out[it.key()] = *it;
  return out;
}

// Several reasons may share a row. An unknown or empty reason gets the general camera text, so
// "error:" alone still has an answer. Each key returned here must be a row of TEXTS, because
// text_of does not check.
std::string_view error_row(std::string_view reason) {
  if (reason == "busy" || reason == "closed") return "error_busy";
  if (reason == "upload") return "error_upload";
  if (reason == "camera_off") return "error_camera_off";
  if (reason == "camera_busy") return "error_camera_busy";
  return "error_camera";
}

}  // namespace

// Gives the template with "{days}" still in it; filling it is up to the caller, as texts does.
std::string_view consent_text(Lang lang) { return text_of("consent", lang); }

// One pass from left to right, byte by byte. In UTF-8 the byte of "{" never occurs inside a longer
// character, so accents and quotes are copied whole. With n = 2, "Noch {n}×" becomes "Noch 2×".
std::string fill_text(std::string_view tmpl, const Json& vars) {
  std::string out;
  out.reserve(tmpl.size());
  std::size_t i = 0;
  while (i < tmpl.size()) {
    const char c = tmpl[i];
    if (c != '{') {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < tmpl.size() && name_char(tmpl[j])) ++j;
    // No placeholder if the name is empty, the text ends first or another character follows. The
    // length test must precede tmpl[j]. Only the brace is copied, so what follows gets its own
    // chance: "{{n}" with n = 2 gives "{2".
    if (j == i + 1 || j >= tmpl.size() || tmpl[j] != '}') {
      out.push_back('{');  // not a placeholder: copied, scanning goes on after it
      ++i;
      continue;
    }
    // The name without its braces: for "{days}" at i = 0, j is 5 and the length is 4.
    const std::string_view name = tmpl.substr(i + 1, j - i - 1);
    // Vars that are no object give end(), so the next test handles them like an unknown name.
    const auto it = vars.is_object() ? vars.find(name) : vars.end();
    if (it == vars.end()) {
      // An unknown name keeps its placeholder, braces included, instead of leaving a gap in the
      // sentence.
      out.append(tmpl.substr(i, j - i + 1));
    } else if (it->is_string()) {
      out += it->get_ref<const std::string&>();
    } else if (it->is_number()) {
      // Goes through a double and the script-style formatter, since Json's own dump would write
      // 14.0 with its decimal.
      out += js::number_to_string(it->get<double>());
    } else {
      // Not reached from texts, because read_vars lets only numbers and texts through; it serves
      // callers that pass their own vars.
      out.append(tmpl.substr(i, j - i + 1));
    }
    // Scanning resumes after the closing brace and never looks at the inserted value, so a value
    // that contains "{n}" is not filled again.
    i = j + 1;
  }
  return out;
}

// A bad language falls back to German, but a bad key gives no text at all.
std::optional<std::string> texts(const Json* key_value, const Json* lang_value, const Json* vars_value) {
  const Lang lang = Lang::from_value(lang_value);
  if (key_value == nullptr || !key_value->is_string()) return std::nullopt;
  const std::string& key = key_value->get_ref<const std::string&>();
  const Json vars = read_vars(vars_value);
  if (key == "consent") {
    const auto days = vars.find("days");
    // The sentence with a period needs a real number above 0. Without days, with 0 or with the
    // text "14", the visitor gets "consent_kept", which names no period, and so never sees a raw
    // "{days}".
    if (days != vars.end() && days->is_number() && days->get<double>() > 0)
      return fill_text(consent_text(lang), vars);
    return std::string(text_of("consent_kept", lang));
  }
  // 6 is the length of "error:", so "error:upload" looks up "upload" and gets the row
  // "error_upload". This has to come before the row search, as no key in TEXTS contains a colon.
  // These texts have no placeholders and are not filled.
  if (key.starts_with("error:")) return std::string(text_of(error_row(std::string_view(key).substr(6)), lang));
  const TextRow* r = row(key);
  if (r == nullptr) return std::nullopt;
  return fill_text(r->text[lang.code], vars);
}

}  // namespace core_wasm::booth
