#define BOOST_PROCESS_USE_STD_FS 1
#include "clip_bench.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/process/child.hpp>
#include <boost/process/io.hpp>
#include <boost/process/pipe.hpp>
#include <boost/process/search_path.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "process_stats.hpp"

namespace {

namespace bp = boost::process;
namespace fs = std::filesystem;

constexpr int kSeconds = 1;  // of each wrk run

// Requests per second as wrk reports them, or nothing when it failed.
std::optional<double> wrk(const fs::path& tool, const std::string& url,
                          const std::vector<std::string>& headers) {
  std::vector<std::string> args{"-t1", "-c50", fmt::format("-d{}s", kSeconds)};
  for (const auto& h : headers) args.insert(args.end(), {"-H", h});
  args.push_back(url);
  bp::ipstream out;
  bp::child c(tool, args, (bp::std_out & bp::std_err) > out);
  std::string line, all;
  std::optional<double> rps;
  while (std::getline(out, line)) {
    if (line.starts_with("Requests/sec:")) rps = std::stod(line.substr(13));
    all += "    " + line + "\n";
  }
  c.wait();
  if (!rps) fmt::print("  wrk on {} gave no figure:\n{}", url, all);
  return rps;
}

// One wrk run against a server: its requests per second and the server's CPU per answer.
struct Run {
  double per_second = 0;
  double cpu_us = 0;
};

std::optional<Run> measure(const fs::path& tool, const std::string& url,
                           const std::vector<std::string>& headers, int pid) {
  const auto c0 = cpuSeconds(pid);
  const auto rps = wrk(tool, url, headers);
  const auto c1 = cpuSeconds(pid);
  if (!rps || !c0 || !c1 || *rps <= 0) return std::nullopt;
  return Run{*rps, (*c1 - *c0) * 1e6 / (*rps * kSeconds)};
}

}  // namespace

// The status of a plain GET of `url` (http://127.0.0.1:PORT/path), 0 when there was no answer.
int statusOf(const std::string& url) {
  const auto host_at = url.find("//") + 2;
  const auto path_at = url.find('/', host_at);
  const std::string authority = url.substr(host_at, path_at - host_at);
  const auto colon = authority.rfind(':');
  try {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket sock(io);
    sock.connect({boost::asio::ip::make_address(authority.substr(0, colon)),
                  static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1)))});
    const std::string req =
        fmt::format("GET {} HTTP/1.1\r\nHost: localhost:{}\r\nConnection: close\r\n\r\n",
                    url.substr(path_at), authority.substr(colon + 1));
    boost::asio::write(sock, boost::asio::buffer(req));
    char head[12];
    boost::asio::read(sock, boost::asio::buffer(head));  // "HTTP/1.1 200"
    // The three digits after "HTTP/1.x " and nothing past them: the line is not NUL-ended.
    const std::string_view line(head, sizeof head);
    int status = 0;
    const auto [end, ec] = std::from_chars(line.data() + 9, line.data() + line.size(), status);
    if (!line.starts_with("HTTP/1.") || line[8] != ' ' || ec != std::errc() ||
        end != line.data() + line.size()) {
      return 0;
    }
    return status;
  } catch (const std::exception&) {
    return 0;
  }
}

void PrintClipFigures(const std::string& program_url, int program_pid, std::string_view clip,
                      const fs::path& work) {
  fmt::print(
      "\nclip answers, requests per second and the server's CPU per answer (wrk, one thread, 50 "
      "connections, 3 turns of 1 s)\n");
  // The program fetches the clip from the launch monitor first.
  for (int i = 0; i < 200 && statusOf(program_url) != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (statusOf(program_url) != 200) {
    fmt::print("  the program does not serve the clip at {}: left out\n", program_url);
    return;
  }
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
  // One worker, like the program's one event-loop thread, at its best for this load: sendfile
  // on, and tcp_nopush off. With it on, the last segment of every 64 KiB range waits for the
  // peer's delayed ACK on loopback (about 40 ms), and nginx serves fewer than half as many.
  const std::string conf = fmt::format(
      "daemon off; master_process off; worker_processes 1; pid {0}/nginx.pid;\n"
      "error_log {0}/error.log;\n"
      "events {{ worker_connections 1024; }}\n"
      "http {{ access_log off; sendfile on; tcp_nopush off; tcp_nodelay on;\n"
      "  client_body_temp_path {0}/tmp; proxy_temp_path {0}/tmp; fastcgi_temp_path {0}/tmp;\n"
      "  uwsgi_temp_path {0}/tmp; scgi_temp_path {0}/tmp;\n"
      "  server {{ listen 127.0.0.1:{1}; root {0}/www; }} }}\n",
      root.string(), port);
  std::ofstream(root / "nginx.conf") << conf;
  bp::child server(nginx, "-p", root.string(), "-c", (root / "nginx.conf").string(),
                   bp::std_out > bp::null, bp::std_err > bp::null);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string nginx_url = fmt::format("http://127.0.0.1:{}/clip.mp4", port);

  // A range inside the clip, as a player asks while it plays: up to 64 KiB from a quarter in.
  const std::size_t range_at = clip.size() / 4;
  const std::size_t range_len = std::min<std::size_t>(64 * 1024, clip.size() / 2);
  fmt::print("{:>14} | {:>8} {:>8} {:>7} | {:>11} {:>11} {:>7}\n", "answer", "program", "nginx",
             "ratio", "program CPU", "nginx CPU", "ratio");
  const struct {
    std::string name;
    std::vector<std::string> headers;
  } cases[] = {{fmt::format("{:.0f} KiB range", range_len / 1024.0),
                {fmt::format("Range: bytes={}-{}", range_at, range_at + range_len - 1)}},
               {fmt::format("whole {:.0f} KiB", clip.size() / 1024.0), {}}};
  for (const auto& c : cases) {
    // The two take turns, so that a change in the machine's load weighs on both alike.
    constexpr int kTurns = 3;
    std::optional<Run> p = Run{}, n = Run{};
    auto add = [](std::optional<Run>& sum, const std::optional<Run>& r) {
      if (sum && r) {
        sum->per_second += r->per_second / kTurns;
        sum->cpu_us += r->cpu_us / kTurns;
      } else {
        sum.reset();
      }
    };
    for (int turn = 0; turn < kTurns; ++turn) {
      add(p, measure(tool, program_url, c.headers, program_pid));
      add(n, measure(tool, nginx_url, c.headers, server.id()));
    }
    const auto x = [](double a, double b) { return b > 0 ? fmt::format("{:.2f}x", a / b) : "-"; };
    if (p && n) {
      fmt::print("{:>14} | {:>8.0f} {:>8.0f} {:>7} | {:>8.1f} us {:>8.1f} us {:>7}\n", c.name,
                 p->per_second, n->per_second, x(p->per_second, n->per_second), p->cpu_us,
                 n->cpu_us, x(n->cpu_us, p->cpu_us));
    } else {
      fmt::print("{:>14} | no figure\n", c.name);
    }
    std::fflush(stdout);
  }
  server.terminate();
  server.wait();
}
