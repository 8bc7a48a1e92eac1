// Windows command-line splitting. The program does it itself rather than call
// CommandLineToArgvW: that lives in shell32, which loads user32, and a console process that
// loads user32 no longer gets log-off and shutdown as console events.
#include "platform/platform.hpp"

namespace platform {

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // The program name: up to the next quote when quoted, else up to white space; no escapes.
  std::string arg;
  if (i < line.size() && line[i] == '"') {
    for (++i; i < line.size() && line[i] != '"'; ++i) arg += line[i];
    if (i < line.size()) ++i;
  } else {
    for (; i < line.size() && line[i] != ' ' && line[i] != '\t'; ++i) arg += line[i];
  }
  out.push_back(std::move(arg));
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string cur;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          cur.append(n / 2, '\\');
          if (n % 2 == 1) {
            cur += '"';  // an escaped quote
            continue;
          }
          --i;  // the quote is read again below as an opening or closing one
          continue;
        }
        cur.append(n, '\\');
        --i;
        continue;
      }
      if (c == '"') {
        // Inside quotes, a doubled quote stands for one and the quotes go on.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          cur += '"';
          ++i;
          continue;
        }
        quoted = !quoted;
        continue;
      }
      cur += c;
    }
    out.push_back(std::move(cur));
  }
  return out;
}

}  // namespace platform
