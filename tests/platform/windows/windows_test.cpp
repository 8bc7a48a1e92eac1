// The Windows layer against Windows itself.
#include <winsock2.h>
// winsock2.h must come first.
#include <gtest/gtest.h>
#include <shellapi.h>
#include <windows.h>

#include <boost/asio/error.hpp>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace {

std::string Utf8(std::wstring_view w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

TEST(WindowsText, SystemMessagesComeAsUtf8) {
  // The French text has letters outside ASCII; its narrow form would be CP1252 bytes.
  const LANGID french = MAKELANGID(LANG_FRENCH, SUBLANG_FRENCH);
  EXPECT_EQ(platform::SystemMessage(ERROR_ACCESS_DENIED, french), "Acc\xc3\xa8s refus\xc3\xa9");
  // The codes the layer and Boost return carry these texts in the user's language (ctest runs
  // this program with a French Wine).
  const std::string want = PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_FRENCH
                               ? "Acc\xc3\xa8s refus\xc3\xa9"
                               : platform::SystemMessage(ERROR_ACCESS_DENIED, 0);
  auto folder = platform::ReadFile(L"C:\\windows", 1);  // a folder cannot be read as a file
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().message(), want);
  EXPECT_EQ(boost::system::error_code(boost::asio::error::access_denied).message(), want);
}

TEST(WindowsText, ManifestMakesUtf8TheAnsiCodePage) {
  // Without the manifest a Western Windows says 1252 here, and every narrow system call
  // would take and give that code page.
  EXPECT_EQ(GetACP(), static_cast<UINT>(CP_UTF8));
}

TEST(WindowsText, CommandLineSplitsLikeTheSystem) {
  for (const wchar_t* line : {
           L"prog.exe",
           L"\"C:\\Program Files\\ko\\prog.exe\" -port 9000",
           L"prog -config \"C:\\Users\\Zoë\\My Settings\\config.json\" -v",
           L"prog a\\\\b \"c\\\\\" d\\\\\\\"e \"f\\\"g\"",
           L"prog  \t spaced\targs   ",
           L"prog \"\" empty",
           L"prog -korvane=\"192.168.1.20:8080\"",
       }) {
    int n = 0;
    LPWSTR* argv = CommandLineToArgvW(line, &n);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> want;
    for (int i = 0; i < n; ++i) want.push_back(Utf8(argv[i]));
    LocalFree(argv);
    EXPECT_EQ(platform::SplitCommandLine(Utf8(line)), want) << Utf8(line);
  }
}

TEST(WindowsSockets, ReservedPortIsNamed) {
  const std::error_code denied = boost::system::error_code(boost::asio::error::access_denied);
  EXPECT_EQ(platform::PortRefusal(denied, 8765),
            "port 8765 is reserved by Windows (Hyper-V/WSL) — choose another with -port");
}

}  // namespace
