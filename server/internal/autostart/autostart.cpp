/*
 * Builds and reads the text of autostart entries for both platforms without touching the registry
 * or the disk. runValue makes the Windows form; execArg, execValue and desktopEntry make the Linux
 * one. desktopValue reads a key back without undoing escapes, so its result can be compared
 * directly with what execValue returns.
 */
#include "server/internal/autostart/autostart.h"

#include <fmt/format.h>

namespace kavrin::autostart {

// Nothing is escaped, since a Windows file name cannot contain a double quote.
std::string quoteWindowsPath(std::string_view exe) { return fmt::format("\"{}\"", exe); }

std::string runValue(std::string_view exe) { return quoteWindowsPath(exe) + " --" + flagName; }

// The order of the two passes matters, because the second must also double the backslashes that
// the first adds. One backslash becomes two and then four; '$' becomes '\$' and then '\\$'.
std::string execArg(std::string_view arg) {
  // The quoting rule of the Exec key first...
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  // ...then the escapes of every string value, which a reader undoes first.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string execValue(std::string_view exe) { return execArg(exe) + " --" + flagName; }

std::string desktopEntry(std::string_view exe) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=kavrin Server\n"
      "Comment=Use a phone or tablet as this computer's touchpad, keyboard, pen tablet and game controller\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      execValue(exe));
}

// The first match wins. A key with nothing after its '=' gives an empty string, not nullopt.
std::optional<std::string> desktopValue(std::string_view text, std::string_view key) {
  bool inGroup = false;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other group's header switches matching off again.
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inGroup) continue;
    // Only the first '=' splits the line, so a value may contain more of them.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view k = line.substr(0, eq);
    while (!k.empty() && k.back() == ' ') k.remove_suffix(1);
    if (k != key) continue;
    std::string_view v = line.substr(eq + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    return std::string(v);
  }
  return std::nullopt;
}

}  // namespace kavrin::autostart
