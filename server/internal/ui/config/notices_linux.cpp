// The firewall notice's words on Linux, where the firewall in use is
// firewalld or ufw, and pkexec asks for the administrator's password.
#include "server/internal/ui/config/notices.h"

namespace kavrin::ui {

const char* const FirewallDefaultName = "Firewall";

std::string FirewallRowLabel(const std::string& firewall) {
  return firewall.empty() || firewall == FirewallDefaultName ? std::string(FirewallDefaultName)
                                                             : "Firewall (" + firewall + ")";
}

std::string firewallMissingText(const std::string& firewall) {
  return (firewall == FirewallDefaultName ? std::string("The firewall") : firewall) +
         " has not been told to let your tablet through. kavrin can add two inbound rules \u2014 one for "
         "the UDP port it listens on, one for multicast DNS (UDP 5353), which announces it on your network.";
}

const char* const FirewallApprovalNote =
    "The system will ask for an administrator's password, because only an administrator can change the "
    "firewall. Saying no changes nothing on your computer; your tablet just cannot connect over Wi-Fi until "
    "you allow it, from Settings.";

}  // namespace kavrin::ui
