// ravlek-qes-helper's desktop role with one addition, for the restart test:
// after set-up it logs its process id, and once the file named by
// RAVLEK_TEST_RESTART_GO appears it asks the application object for a
// restart in place, with a descriptor left open without close-on-exec and
// SIGUSR2 blocked on the main thread, so the test can see that neither
// reaches the new start. RAVLEK_TEST_RESTART_GO is removed before the
// restart, so the new start does not restart again.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>

#include "ravlek/bridge/desktop/app.hpp"
#include "ravlek/bridge/entry/roles.hpp"
#include "ravlek/core/base/log.hpp"

int main(int argc, char** argv) {
  if (auto code = ravlek::bridge::run_child_role_if_requested()) return *code;
  return ravlek::bridge::desktop::run_desktop_role(argc, argv, [](ravlek::bridge::desktop::App& app) {
    ravlek::log::info("restart_driver", "restart driver pid " + std::to_string(::getpid()));
    const char* go = std::getenv("RAVLEK_TEST_RESTART_GO");
    if (!go || !*go) return;
    const std::string go_file = go;
    boost::asio::post(app.blocking_pool(), [&app, go_file] {
      while (!std::filesystem::exists(go_file)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::filesystem::remove(go_file);
      (void)::open((go_file + ".leaked").c_str(), O_WRONLY | O_CREAT, 0600);  // no O_CLOEXEC
      // On the main thread (the event loop), which the exec runs on too.
      app.shell().post([&app] {
        sigset_t usr2;
        sigemptyset(&usr2);
        sigaddset(&usr2, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
        app.restart();
      });
    });
  });
}
