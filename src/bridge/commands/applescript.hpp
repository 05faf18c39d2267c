#pragma once
// What the AppleScript and screen-reading commands share: the reply for a missing
// Accessibility permission, the mapping of osascript's errors, and the script that
// describes the screen.
#include <string>
#include <string_view>

namespace tessary::bridge {

// Addressed to the agent: it must ask the user for the permission, not guess.
inline constexpr std::string_view PERMISSION_TEXT =
    "ERRORE PERMESSI: manca l'autorizzazione Accessibilità. Di' all'utente di aprire Impostazioni di Sistema → "
    "Privacy e Sicurezza → Accessibilità e attivare Tessary, poi riprovare. Non tentare coordinate alla cieca.";

// PERMISSION_TEXT when stderr carries "-25204", "-1719" or "assistive" (case-
// sensitive, anywhere); otherwise "ERRORE AppleScript: " and stderr trimmed.
std::string applescript_error(std::string_view stderr_text);

// Asks System Events which other application is in front, which others are
// visible, the title of the front window and its readable elements. The two names
// of the application's own process are left out.
extern const std::string_view SCREEN_READ_SCRIPT;

}  // namespace tessary::bridge
