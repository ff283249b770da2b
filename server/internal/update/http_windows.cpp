// The Windows build carries no HTTPS client yet: every request fails, so a
// check is logged as failed and nothing is downloaded.
#include "server/internal/update/http.h"

namespace kavrin::update {

namespace {

class noClient final : public Client {
 public:
  base::Result<Status> Get(const std::string& url, std::stop_token, const BodyFunc&) override {
    return base::Fail(base::Errorf("GET {}: this build has no HTTPS client", url));
  }
};

}  // namespace

std::shared_ptr<Client> NewClient(const ClientOptions&) { return std::make_shared<noClient>(); }

}  // namespace kavrin::update
