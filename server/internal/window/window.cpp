#include "server/internal/window/window.h"

namespace kavrin::window {

std::string appIDFromPath(std::string_view path) {
  const size_t slash = path.find_last_of("\\/");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Only the lower-case ending is cut, and never the whole name.
  if (name.size() > 4 && name.ends_with(".exe")) name.remove_suffix(4);
  return std::string(name);
}

}  // namespace kavrin::window
