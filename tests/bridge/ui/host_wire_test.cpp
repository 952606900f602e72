// The window host's messages: every window option crosses the socket pair
// intact, and the line reader gets whole messages in order however the
// bytes arrive, skips what is not a JSON object, keeps key order and ends
// with the stream.
#include "host_wire.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

namespace ui = ravlek::bridge::ui;
namespace wire = ravlek::bridge::ui::host_wire;
using ravlek::platform::UniqueFd;

struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = UniqueFd(fds[0]);
    theirs = UniqueFd(fds[1]);
  }
  void write_raw(const std::string& bytes) { ASSERT_EQ(::write(theirs.get(), bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  UniqueFd ours, theirs;
};

// Every field of the options but the size callback, which the desktop
// process resolves before sending.
auto fields(const ui::WindowOptions& o) {
  return std::tuple(o.label, o.page, o.title, o.size, o.min_size, o.position, o.center, o.resizable, o.maximizable,
                    o.minimizable, o.always_on_top, o.focus);
}

TEST(HostWire, EveryWindowOptionCrossesIntact) {
  ui::WindowOptions plain;
  plain.label = "pin-dialog";
  plain.page = "index.html?token=a%20b&x=1";
  plain.title = "PIN Gerekli";
  ui::WindowOptions all = plain;
  all.label = "sistem-kontrol";
  all.title = "Sistem kontrol\xC3\xBC";
  all.min_size = ui::Size{320, 240};
  all.position = ui::Position{-5, 17};
  all.center = true;
  all.resizable = false;
  all.maximizable = false;
  all.minimizable = false;
  all.always_on_top = true;
  all.focus = false;
  struct Case {
    const char* name;
    ui::WindowOptions options;
    ui::Size size;  // as resolved by the desktop process
  };
  const Case cases[] = {{"defaults", plain, {800, 600}}, {"every option set", all, {420, 713}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    wire::Channel sender{std::move(pair.theirs)};
    wire::Channel receiver{std::move(pair.ours)};
    ASSERT_TRUE(sender.send(wire::open_message(ui::CallingWindow{c.options.label, 9}, c.options, c.size)));
    auto message = receiver.receive();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->value("instance", 0), 9);
    ui::WindowOptions want = c.options;
    want.size = c.size;
    EXPECT_EQ(fields(wire::window_options(*message)), fields(want));
  }
}

TEST(HostWire, ErrorsKeepTheirKindAndText) {
  for (auto kind : {ui::ShellErrorKind::LabelInUse, ui::ShellErrorKind::InvalidPage, ui::ShellErrorKind::Other}) {
    nlohmann::ordered_json m = {{"ev", "opened"}, {"ok", false}};
    wire::put_error(m, ui::ShellError{kind, "why \"not\""});
    const ui::ShellError back = wire::shell_error(nlohmann::ordered_json::parse(m.dump()));
    EXPECT_EQ(back.kind, kind);
    EXPECT_EQ(back.message, "why \"not\"");
  }
  // A kind this build does not know is Other, not a value outside the enum.
  EXPECT_EQ(wire::shell_error({{"kind", 99}, {"message", "x"}}).kind, ui::ShellErrorKind::Other);
}

TEST(HostWire, TheReaderGetsWholeMessagesInOrderHoweverTheBytesArrive) {
  Pair pair;
  wire::Channel receiver{std::move(pair.ours)};
  const std::string stream =
      "{\"ev\":\"log\",\"b\":1,\"a\":2}\n"
      "not json\n"
      "[1,2]\n"
      "\n"
      "{\"ev\":\"command\",\"args\":{\"pin\":\"123456\",\"confirmed\":false}}\n{\"ev\":\"destroyed\"}\n";
  // One byte per write: every message arrives cut at every place.
  std::thread writer([&] {
    for (char c : stream) pair.write_raw(std::string(1, c));
    pair.theirs.reset();
  });
  std::vector<std::string> got;
  while (auto m = receiver.receive()) got.push_back(m->dump());
  writer.join();
  const std::vector<std::string> want = {R"({"ev":"log","b":1,"a":2})",
                                         R"({"ev":"command","args":{"pin":"123456","confirmed":false}})",
                                         R"({"ev":"destroyed"})"};
  EXPECT_EQ(got, want);
}

TEST(HostWire, SendingToAPeerThatWentFails) {
  Pair pair;
  wire::Channel sender{std::move(pair.ours)};
  pair.theirs.reset();
  EXPECT_FALSE(sender.send({{"op", "end"}}));
}

TEST(HostWire, ShutDownEndsABlockedReader) {
  Pair pair;
  wire::Channel channel{std::move(pair.ours)};
  std::thread reader([&] { EXPECT_FALSE(channel.receive()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  channel.shut_down();
  reader.join();
}

}  // namespace
