/*
 * Turns a program path and argument list into one Windows command line, escaping each argument so
 * the runtime's splitter returns it unchanged.
 */
#include "platform/win32/command_line.h"

#include "platform/win32/wide.h"

namespace oru::win32 {

void AppendQuotedArgument(std::wstring& line, const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes stay as they are unless a quote follows; then they double and one more escapes
    // the quote, so one backslash before a quote becomes three.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');  // before the closing quote
  line += L'"';
}

std::wstring BuildCommandLine(const std::string& program, const std::vector<std::string>& arguments) {
  std::wstring line = L"\"" + WidePath(program) + L"\"";
  for (const std::string& argument : arguments) {
    line += L' ';
    AppendQuotedArgument(line, Widen(argument));
  }
  return line;
}

}  // namespace oru::win32
