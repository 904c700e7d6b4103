// ardil-server's command line: `--data DIR [--host H] [--port P] [--web DIR]`, or `--data DIR anon-key`.
#include <csignal>
#include <cstring>
#include <iostream>
#include <thread>

#include <pthread.h>

#include "app.hpp"
#include "crypto.hpp"
#include "data_lock.hpp"

namespace {
constexpr const char *kUsage =
    "usage: ardil-server --data DIR [--host 127.0.0.1] [--port 8787] [--web DIR]\n"
    "       ardil-server --data DIR anon-key\n";

int usage(const std::string &problem) {
  std::cerr << "ardil-server: " << problem << "\n" << kUsage;
  return 2;
}
}  // namespace

int main(int argc, char **argv) {
  using namespace ardil;
  Settings s;
  s.web_dir = ARDIL_DEFAULT_WEB_DIR;
  s.npm_dir = ARDIL_DEFAULT_NPM_DIR;
  bool anon_key = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char *name) -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      (void)name;
      return std::string(argv[++i]);
    };
    if (a == "--data") {
      auto v = value("--data");
      if (!v) return usage("--data needs a directory");
      s.data_dir = *v;
    } else if (a == "--host") {
      auto v = value("--host");
      if (!v) return usage("--host needs an address");
      s.host = *v;
    } else if (a == "--port") {
      auto v = value("--port");
      char *end = nullptr;
      long p = v ? std::strtol(v->c_str(), &end, 10) : -1;
      if (!v || *end != '\0' || p < 0 || p > 65535) return usage("--port needs a number from 0 to 65535");
      s.port = int(p);
    } else if (a == "--web") {
      auto v = value("--web");
      if (!v) return usage("--web needs a directory");
      s.web_dir = *v;
    } else if (a == "anon-key") {
      anon_key = true;
    } else if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      return usage("unknown argument " + a);
    }
  }
  if (s.data_dir.empty()) return usage("--data is required");

  try {
    s.load_environment();
    crypto_init();
    App app;
    app.keys = load_or_create_keys(s.data_dir);
    if (anon_key) {
      std::cout << app.keys.anon_key << std::endl;
      return 0;
    }
    app.settings = s;

    // Before the database is opened: a second server on this folder must not touch it at all.
    DataLock lock(s.data_dir);
    if (!lock.ok()) {
      std::cerr << "ardil-server: " << lock.error() << "\n";
      return 1;
    }

    // Signals are taken by one waiting thread, so that a stop request never interrupts a request handler.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    app.db = std::make_unique<Database>(s.data_dir + "/ardil.db", std::size_t(s.threads));
    httplib::Server svr;
    std::thread waiter([&] {
      int sig = 0;
      sigwait(&stop_signals, &sig);
      if (sig != 0) svr.stop();
    });
    int rc = run_server(app, svr);
    if (rc != 0) {
      // Wake the waiting thread so that the process can end.
      pthread_kill(waiter.native_handle(), SIGTERM);
    }
    waiter.join();
    return rc;
  } catch (const std::exception &e) {
    std::cerr << "ardil-server: " << e.what() << "\n";
    return 1;
  }
}
