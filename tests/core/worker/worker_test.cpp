// The pkcs11-worker thread end to end: real list children of this test
// binary over SoftHSM2 tokens and the fake module, the route cache, the log
// lines of failing modules, and the channel's WorkerDead cases, blocking and
// awaited on a Boost.Asio executor.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "ravlek/core/base/log.hpp"
#include "ravlek/core/worker/worker.hpp"
#include "ravlek/test/captured_log.hpp"
#include "ravlek/test/fake_pkcs11.hpp"
#include "ravlek/test/token_fixture.hpp"
#include "worker_test_support.hpp"

namespace ravlek::core {
namespace {

namespace fs = std::filesystem;

using test::CapturedLog;
using test::captured_log;
using test::messages;

// Resolves symbolic links, so the path can be compared as text with the module paths in routes,
// diagnose entries and log lines. The call throws if the library is not installed.
std::string softhsm_canonical() { return fs::canonical(test::SOFTHSM_MODULE).string(); }

// The members are constructed before SetUp runs, so HOME already points to the temporary folder
// when the module is approved. Keep the approval in SetUp or later, and ahead of any spawn.
class Worker : public test::NoChildLeft {
 protected:
  void SetUp() override {
    // Drops lines captured before this test, since the tests below count exact numbers of log
    // messages.
    captured_log().take();
    tokens.apply_env();
    // Writes the module's path and SHA-256 into config.json under the temporary HOME, where the
    // list children read it. A worker spawned without its own module list relies on this entry.
    home.approve(softhsm_canonical());
  }
  test::TokenCopy tokens;
  test::WorkerHome home;
};

TEST_F(Worker, ListsTheFixtureTokensBlockingAndAwaited) {
  Pkcs11WorkerHandle worker = Pkcs11WorkerHandle::spawn();  // production module list: the approved SoftHSM2
  CertListReply certs = worker.request_blocking<WorkerRequest::ListCerts>();
  ASSERT_TRUE(certs) << display(certs.error());
  ASSERT_EQ(certs->size(), 3u);
  // Three certificates sit on two tokens, so the set collapses their labels to two.
  std::set<std::string> labels;
  for (const auto& c : *certs) {
    // The digest is recomputed from the returned DER, which ties each thumbprint to the bytes
    // delivered with it.
    EXPECT_EQ(c.thumbprint, test::sha256_hex(std::string(c.der.begin(), c.der.end())));
    labels.insert(c.token.label);
  }
  EXPECT_EQ(labels, (std::set<std::string>{test::TOKEN_A_LABEL, test::TOKEN_B_LABEL}));

  // This request names no certificate and is answered from the routes that the ListCerts above
  // left behind, so it has to come after a listing.
  auto provider = worker.request_blocking<WorkerRequest::TokenProvider>();
  ASSERT_TRUE(provider);
  EXPECT_EQ(*provider, Provider::Unknown);

  auto diag = worker.request_blocking<WorkerRequest::Diagnose>();
  ASSERT_TRUE(diag);
  ASSERT_EQ(diag->size(), 1u);
  EXPECT_EQ((*diag)[0].module, softhsm_canonical());
  EXPECT_EQ((*diag)[0].outcome.kind, ListOutcomeKind::Certs);
  EXPECT_EQ((*diag)[0].outcome.certs.size(), 3u);
  EXPECT_EQ((*diag)[0].list_arch, 0);
  EXPECT_EQ((*diag)[0].provider, Provider::Unknown);

  // The same through a coroutine: the reply completes on the awaiting
  // executor's thread, and io_context::run waits for it.
  boost::asio::io_context io;
  std::thread::id resumed_on;
  std::size_t awaited = 0;
  // Starts at a value other than the expected Unknown, so a coroutine that never gets its answer
  // makes the check below fail.
  Provider awaited_provider = Provider::Akis;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto r = co_await worker.list_certs();
        resumed_on = std::this_thread::get_id();
        awaited = r ? r->size() : 0;
        auto p = co_await worker.token_provider();
        if (p) awaited_provider = *p;
      },
      boost::asio::detached);
  // Blocks until the coroutine has finished. That keeps the worker and the locals it captured by
  // reference alive for as long as it uses them.
  io.run();
  EXPECT_EQ(awaited, 3u);
  EXPECT_EQ(awaited_provider, Provider::Unknown);
  // The loop runs on the test's own thread, so resuming there shows that the reply was handed over
  // to the executor and the coroutine did not continue on the worker's thread.
  EXPECT_EQ(resumed_on, std::this_thread::get_id());

  auto ev = captured_log().take();
  EXPECT_EQ(messages(ev, log::Level::Info, "pkcs11-worker thread started (subprocess-per-module mode)").size(), 1u);
  // The three lines come from the blocking ListCerts, the Diagnose and the awaited ListCerts. The
  // TokenProvider requests run no listing and add none.
  EXPECT_EQ(messages(ev, log::Level::Info, "module Unknown at " + debug_quoted(softhsm_canonical()) +
                                               " returned 3 certs (subprocess)")
                .size(),
            3u);
}

TEST_F(Worker, SameCertificatesFromTwoModulesAreListedOnceWithTheFirstRoute) {
  const std::string m = softhsm_canonical();
  // The same library is offered twice under different providers. Both listings return identical
  // certificates, so the provider is the only thing that shows which of them supplied a route.
  Pkcs11WorkerHandle worker = Pkcs11WorkerHandle::spawn(WorkerOptions{[m] {
    return std::vector<CandidateModule>{{m, Provider::Unknown}, {m, Provider::Akis}};
  }});
  CertListReply certs = worker.request_blocking<WorkerRequest::ListCerts>();
  ASSERT_TRUE(certs) << display(certs.error());
  EXPECT_EQ(certs->size(), 3u);
  // Every route came from the first module, whatever the map yields first.
  EXPECT_EQ(*worker.request_blocking<WorkerRequest::TokenProvider>(), Provider::Unknown);
  auto diag = worker.request_blocking<WorkerRequest::Diagnose>();
  ASSERT_TRUE(diag);
  ASSERT_EQ(diag->size(), 2u);
  // Diagnose keeps the candidates' order and does not remove duplicates, so the second entry still
  // carries its own provider and all three certificates.
  EXPECT_EQ((*diag)[1].provider, Provider::Akis);
  EXPECT_EQ((*diag)[1].outcome.certs.size(), 3u) << "diagnose keeps each module's own list";
}

TEST_F(Worker, RouteLookupRefreshesAndAnEmptyListingEmptiesTheCache) {
  // The flag is flipped by the test thread and read by the candidate function inside the worker,
  // hence the atomic. The shared pointer keeps it alive in every copy of the options.
  auto available = std::make_shared<std::atomic<bool>>(true);
  const std::string m = softhsm_canonical();
  WorkerOptions opts{[m, available] {
    return *available ? std::vector<CandidateModule>{{m, Provider::Unknown}} : std::vector<CandidateModule>{};
  }};

  // Drives the worker's state directly on the test thread, which lets the test look at single
  // routes and at the size of the cache.
  WorkerState state(opts);
  const std::string a_rsa = test::sha256_hex(test::read_file(tokens.cert_der_path(test::CERT_A_RSA)));
  // The cache starts empty, so this lookup misses, logs the given text, lists once and then finds
  // the certificate among the three new routes.
  auto route = state.lookup_with_refresh(a_rsa, "test: cert not in cache, refreshing routes");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->module, m);
  EXPECT_EQ(route->token_label, test::TOKEN_A_LABEL);
  EXPECT_EQ(route->token_serial, tokens.serial(test::TOKEN_A_LABEL));
  EXPECT_EQ(route->slot_id, tokens.slot_id(test::TOKEN_A_LABEL));
  EXPECT_EQ(state.routes().size(), 3u);
  // Taking the log also empties it, so the counts further down cover only the two lookups that
  // follow.
  EXPECT_EQ(messages(captured_log().take(), log::Level::Debug, "test: cert not in cache").size(), 1u);
  // A hit lists nothing; an unknown thumbprint refreshes once and misses.
  EXPECT_TRUE(state.lookup_with_refresh(a_rsa, "second miss text"));
  // No certificate has this thumbprint, so the lookup still misses after its one refresh. That
  // refresh is the source of the single listing line counted below.
  EXPECT_FALSE(state.lookup_with_refresh(std::string(64, 'f'), "unknown miss text"));
  auto ev = captured_log().take();
  EXPECT_TRUE(messages(ev, log::Level::Debug, "second miss text").empty());
  EXPECT_EQ(messages(ev, log::Level::Debug, "unknown miss text").size(), 1u);
  EXPECT_EQ(messages(ev, log::Level::Info, "returned 3 certs").size(), 1u);

  // This worker has a state of its own. The routes collected in the local state above do not reach
  // it, which is why its first TokenProvider finds nothing.
  Pkcs11WorkerHandle worker = Pkcs11WorkerHandle::spawn(opts);
  EXPECT_EQ(worker.request_blocking<WorkerRequest::TokenProvider>().error(),
            WorkerError::unit(WorkerErrorKind::NoTokenPresent))
      << "before any listing";
  ASSERT_TRUE(worker.request_blocking<WorkerRequest::ListCerts>());
  EXPECT_TRUE(worker.request_blocking<WorkerRequest::TokenProvider>());
  *available = false;
  // With the flag off there are no candidates. The listing fails and also clears the three old
  // routes, so the next TokenProvider is back to NoTokenPresent instead of answering from stale
  // data.
  EXPECT_EQ(worker.request_blocking<WorkerRequest::ListCerts>().error(),
            WorkerError::unit(WorkerErrorKind::NoUsableMiddleware));
  EXPECT_EQ(worker.request_blocking<WorkerRequest::TokenProvider>().error(),
            WorkerError::unit(WorkerErrorKind::NoTokenPresent));
  auto diag = worker.request_blocking<WorkerRequest::Diagnose>();
  ASSERT_TRUE(diag);
  EXPECT_TRUE(diag->empty());
  // One warning comes from the ListCerts made with the flag off and one from the Diagnose. The
  // TokenProvider between them does not look for modules.
  EXPECT_EQ(messages(captured_log().take(), log::Level::Warn, "no PKCS#11 middleware found on this system").size(),
            2u);
}

TEST_F(Worker, FailingModuleIsSkippedAndWarnedOnceThenDebugged) {
  // Not approved and not a candidate: its child refuses it with exit 6.
  const std::string refused = "/usr/lib/ravlek-worker-test-not-approved-" + std::to_string(getpid()) + ".so";
  const std::string m = softhsm_canonical();
  // The refused module stands first, so the certificates can only arrive if the listing carries on
  // past a failure.
  Pkcs11WorkerHandle worker = Pkcs11WorkerHandle::spawn(WorkerOptions{[m, refused] {
    return std::vector<CandidateModule>{{refused, Provider::Etugra}, {m, Provider::Unknown}};
  }});
  // Three rounds on one worker: the first failure is logged as a warning and the next two at debug
  // level, which gives the counts of 1 and 2 checked below.
  for (int i = 0; i < 3; ++i) {
    CertListReply certs = worker.request_blocking<WorkerRequest::ListCerts>();
    ASSERT_TRUE(certs) << display(certs.error());
    EXPECT_EQ(certs->size(), 3u);
  }
  auto ev = captured_log().take();
  const std::string head = "list subprocess for " + debug_quoted(refused) + " (Etugra) failed";
  auto warns = messages(ev, log::Level::Warn, head);
  ASSERT_EQ(warns.size(), 1u);
  // The path ends in the process id, whose length varies, while stderr_len is fixed at 38. The
  // check therefore holds only as long as the child's error text does not grow with the path.
  const std::string child_text = "list subprocess for " + debug_quoted(refused) +
                                 " exited: code=Some(6) signal=None: diag=none stderr_len=38";
  // The non-ASCII letters are written as UTF-8 bytes. A hex escape runs on until a character that
  // is no hex digit, so the l and i that follow end these escapes; changing the wording may
  // require splitting the literal.
  EXPECT_EQ(warns[0], head + ": " + debug(ListOutcome::failed(WorkerError::der_parse(child_text))) +
                          ", skipping (bu mod\xC3\xBCl i\xC3\xA7in sonraki tekrarlar debug seviyesinde)");
  EXPECT_EQ(messages(ev, log::Level::Debug, head + " again: Failed {").size(), 2u);

  // With the refused module alone nothing answered.
  Pkcs11WorkerHandle alone = Pkcs11WorkerHandle::spawn(WorkerOptions{[refused] {
    return std::vector<CandidateModule>{{refused, Provider::Etugra}};
  }});
  EXPECT_EQ(alone.request_blocking<WorkerRequest::ListCerts>().error(),
            WorkerError::unit(WorkerErrorKind::NoUsableMiddleware));
}

// A module that blocks in a call costs its child's 12 s time-out once; the
// listing then answers NoTokenPresent (the module did answer: it loaded).
TEST_F(Worker, HangingModuleCostsOneTimeout) {
  // The module gets a folder of its own because its settings are written to a file named after it,
  // with .conf appended.
  test::ModuleDir dir;
  const fs::path module = dir / "libhanging-p11.so";
  fs::copy_file(test::fake_pkcs11_path(), module);
  test::FakePkcs11Config cfg;
  cfg.slot(1);
  // The sleep has to outlast the 12 s limit, otherwise the child would answer in time and no
  // time-out would be seen.
  cfg.call_sleep("C_GetSlotList", 60000);
  cfg.write(module.string() + ".conf");
  // Approval hashes the file, so it must follow the copy. It writes the same config.json as SetUp,
  // which makes this module the approved one in place of SoftHSM2.
  home.approve(module);

  Pkcs11WorkerHandle worker = Pkcs11WorkerHandle::spawn();
  CertListReply r = worker.request_blocking<WorkerRequest::ListCerts>();
  EXPECT_EQ(r.error(), WorkerError::unit(WorkerErrorKind::NoTokenPresent));
  auto ev = captured_log().take();
  EXPECT_EQ(messages(ev, log::Level::Warn, "list subprocess for " + debug_quoted(module.string()) +
                                               " timed out after 12s (module_loaded_sentinel=true)")
                .size(),
            1u);
  // One time-out produces two different warnings, one about the list subprocess and one about the
  // process overrunning its limit. A count of one for each shows that the module was not tried
  // again.
  EXPECT_EQ(messages(ev, log::Level::Warn, "subprocess " + debug_quoted(module.string()) +
                                               " (list) exceeded 12s without exiting")
                .size(),
            1u);
}

TEST(WorkerChannel, WorkerDeadWhenTheThreadIsGoneOrARequestIsDropped) {
  {
    // The receiver is moved into the inner block and destroyed there, so the handle is left
    // without a reader. Requests must then fail at once instead of waiting for a reply that cannot
    // come.
    auto [handle, receiver] = WorkerChannel::make();
    { WorkerReceiver gone = std::move(receiver); }
    EXPECT_EQ(handle.request_blocking<WorkerRequest::ListCerts>().error(),
              WorkerError::unit(WorkerErrorKind::WorkerDead));
    EXPECT_EQ(handle.request_blocking<WorkerRequest::Diagnose>().error(),
              WorkerError::unit(WorkerErrorKind::WorkerDead));
    boost::asio::io_context io;
    // Stays empty unless the coroutine really receives an error, so a request that ends any other
    // way fails the comparison below.
    std::optional<WorkerError> awaited;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto r = co_await handle.pin_flags("ab");
          if (!r) awaited = r.error();
        },
        boost::asio::detached);
    io.run();
    EXPECT_EQ(awaited, WorkerError::unit(WorkerErrorKind::WorkerDead));
  }
  {
    // A stand-in worker that answers one request and drops the next.
    auto ch = WorkerChannel::make();
    // The thread takes ownership of the receiver, so the receiving end lives until the lambda is
    // destroyed along with the thread's work.
    std::thread stand_in([rx = std::move(ch.receiver)]() mutable {
      int n = 0;
      while (auto req = rx.recv()) {
        // Only the first request gets a reply, and std::get throws unless that one is
        // TokenProvider. Later requests are destroyed unanswered at the end of their loop pass,
        // which the caller sees as WorkerDead.
        if (n++ == 0) std::get<WorkerRequest::TokenProvider>(req->body).reply.send(Provider::Eguven);
      }
    });
    Pkcs11WorkerHandle handle = std::move(ch.handle);
    boost::asio::io_context io;
    std::optional<Provider> awaited;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto r = co_await handle.token_provider();
          if (r) awaited = *r;
        },
        boost::asio::detached);
    io.run();
    EXPECT_EQ(awaited, Provider::Eguven);
    EXPECT_EQ(handle.request_blocking<WorkerRequest::VerifyPin>(CertInfo{}, SecretPin("1234")).error(),
              WorkerError::unit(WorkerErrorKind::WorkerDead));
    { Pkcs11WorkerHandle last = std::move(handle); }
    // The last handle must be destroyed before this join. While a sender exists, recv() keeps
    // waiting and the join would never return.
    stand_in.join();  // every sender gone: recv() ends the loop
  }
}

TEST(WorkerChannel, ThreadIsNamedAndEndsWithItsLastHandle) {
  captured_log().take();
  // Reads the name of each thread of this process from /proc. Linux cuts thread names to 15
  // characters; pkcs11-worker has 13 and so appears whole.
  auto has_worker_thread = [] {
    for (const auto& t : fs::directory_iterator("/proc/self/task")) {
      std::ifstream f(t.path() / "comm");
      std::string name;
      std::getline(f, name);
      if (name == "pkcs11-worker") return true;
    }
    return false;
  };
  {
    Pkcs11WorkerHandle worker = Pkcs11WorkerHandle::spawn(WorkerOptions{[] { return std::vector<CandidateModule>{}; }});
    Pkcs11WorkerHandle copy = worker;
    // The answer proves that the thread is up and serving requests before its name is looked for.
    // It also shows that a copied handle reaches the same worker.
    EXPECT_EQ(copy.request_blocking<WorkerRequest::ListCerts>().error(),
              WorkerError::unit(WorkerErrorKind::NoUsableMiddleware));
    EXPECT_TRUE(has_worker_thread());
  }
  bool ended = false;
  // Waits at most about 2 s, 100 rounds of 20 ms, for the closing line, since it may be logged
  // after the last handle is gone. Each take() empties the log, so the loop has to stop in the
  // round that finds the line.
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = !messages(captured_log().take(), log::Level::Info, "pkcs11-worker thread shutting down (channel closed)")
                 .empty();
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace ravlek::core
