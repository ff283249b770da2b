// The firewall notice's words on Windows.
#include "server/internal/ui/config/notices.h"

namespace kavrin::ui {

const char* const FirewallDefaultName = "Windows Firewall";

// A name is shown as it stands, without the "Firewall (...)" wrapping of the Linux row.
std::string FirewallRowLabel(const std::string& firewall) {
  return firewall.empty() ? std::string(FirewallDefaultName) : firewall;
}

// The name opens the sentence unchanged, so the caller must pass one: an empty string is not
// replaced by the default here, as it is in FirewallRowLabel.
std::string firewallMissingText(const std::string& firewall) {
  return firewall +
         " has not been told to let your tablet through. kavrin can add two inbound rules \u2014 one for the "
         "port it listens on, one for the port Windows uses to announce it on your network \u2014 both "
         "limited "
         "to this program.";
}

const char* const FirewallApprovalNote =
    "Windows will ask you to approve this, because only an administrator can change the firewall. Saying no "
    "changes nothing on your computer; your tablet just cannot connect over Wi-Fi until you allow it, from "
    "Settings.";

}  // namespace kavrin::ui
