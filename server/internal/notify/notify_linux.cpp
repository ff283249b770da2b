#include "base/log.h"
#include "server/internal/notify/notify.h"

namespace kavrin::notify {

// The toolkit's message dialog takes this place once it is built.
void showMessage(const std::string& summary, const std::string& body) {
  base::log::Info("notice", {{"summary", summary}, {"body", body}});
}

}  // namespace kavrin::notify
