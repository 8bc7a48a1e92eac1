#define BOOST_PROCESS_USE_STD_FS 1
#include "clip_bench.hpp"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/process/child.hpp>
#include <boost/process/io.hpp>
#include <boost/process/pipe.hpp>
#include <boost/process/search_path.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

namespace {

namespace bp = boost::process;
namespace fs = std::filesystem;

// Requests per second as wrk reports them, or nothing when it failed.
std::optional<double> wrk(const fs::path& tool, const std::string& url,
                          const std::vector<std::string>& headers) {
  std::vector<std::string> args{"-t1", "-c8", "-d3s"};
  for (const auto& h : headers) args.insert(args.end(), {"-H", h});
  args.push_back(url);
  bp::ipstream out;
  bp::child c(tool, args, bp::std_out > out, bp::std_err > bp::null);
  std::string line;
  std::optional<double> rps;
  while (std::getline(out, line)) {
    if (line.starts_with("Requests/sec:")) rps = std::stod(line.substr(13));
  }
  c.wait();
  return rps;
}

}  // namespace

void PrintClipFigures(const std::string& program_url, std::string_view clip, const fs::path& work) {
  fmt::print("\nclip answers, requests per second (wrk, 8 connections, 3 s)\n");
  const auto tool = bp::search_path("wrk");
  const auto nginx = bp::search_path("nginx");
  if (tool.empty() || nginx.empty()) {
    fmt::print("  needs wrk and nginx (apt-get install wrk nginx-light): left out\n");
    return;
  }
  const fs::path root = work / "nginx";
  fs::create_directories(root / "www");
  fs::create_directories(root / "tmp");
  std::ofstream(root / "www" / "clip.mp4", std::ios::binary)
      .write(clip.data(), static_cast<std::streamsize>(clip.size()));
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  // One worker, like the program's one event-loop thread; sendfile as Debian ships it.
  const std::string conf = fmt::format(
      "daemon off; master_process off; worker_processes 1; pid {0}/nginx.pid;\n"
      "error_log {0}/error.log;\n"
      "events {{ worker_connections 1024; }}\n"
      "http {{ access_log off; sendfile on; tcp_nopush on; tcp_nodelay on;\n"
      "  client_body_temp_path {0}/tmp; proxy_temp_path {0}/tmp; fastcgi_temp_path {0}/tmp;\n"
      "  uwsgi_temp_path {0}/tmp; scgi_temp_path {0}/tmp;\n"
      "  server {{ listen 127.0.0.1:{1}; root {0}/www; }} }}\n",
      root.string(), port);
  std::ofstream(root / "nginx.conf") << conf;
  bp::child server(nginx, "-p", root.string(), "-c", (root / "nginx.conf").string(),
                   bp::std_out > bp::null, bp::std_err > bp::null);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string nginx_url = fmt::format("http://127.0.0.1:{}/clip.mp4", port);

  fmt::print("{:>12} | {:>10} {:>10} | {:>7}\n", "answer", "program", "nginx", "ratio");
  const struct {
    std::string name;
    std::vector<std::string> headers;
  } cases[] = {{"64 KiB range", {"Range: bytes=65536-131071"}},
               {fmt::format("whole {:.0f} KiB", clip.size() / 1024.0), {}}};
  for (const auto& c : cases) {
    const auto p = wrk(tool, program_url, c.headers);
    const auto n = wrk(tool, nginx_url, c.headers);
    fmt::print("{:>12} | {:>10.0f} {:>10.0f} | {:>7}\n", c.name, p.value_or(0), n.value_or(0),
               p && n && *n > 0 ? fmt::format("{:.2f}x", *p / *n) : "-");
    std::fflush(stdout);
  }
  server.terminate();
  server.wait();
}
