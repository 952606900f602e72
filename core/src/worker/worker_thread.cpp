// The pkcs11-worker thread: the loop, the listing of every module, the route
// cache and the requests that only list or read the cache.
#include <exception>
#include <filesystem>
#include <mutex>
#include <set>

#include "ravlek/core/base/log.hpp"
#include "ravlek/core/middleware/admission.hpp"
#include "ravlek/core/worker/worker.hpp"
#include "ravlek/core/signing/worker_signing.hpp"

namespace ravlek::core {

namespace {

// Tag passed with each log call in this file, so the worker's lines can be filtered together.
constexpr std::string_view kTarget = "ravlek_qes_core::worker";

// Module paths whose list failure was already reported at WARN, for the
// whole process; later failures of the same path go to DEBUG.
std::mutex g_reported_mu;
// No entry is erased here, so a module that recovers and later fails again still logs at DEBUG.
// The key is the path alone: a second failure with another cause counts as a repeat.
std::set<std::filesystem::path> g_reported;

// insert().second is true only when the path was new, so the test and the record are one step
// under the lock. Two threads reporting the same path cannot both get true.
bool first_failure_of(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_reported_mu);
  return g_reported.insert(std::filesystem::path(path)).second;
}

// Joins several lambdas into one callable, and std::visit then picks the overload by the type of
// the request it holds. The using line is needed because call operators inherited from different
// bases would otherwise be ambiguous. A request type without a matching lambda does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces F from the braces, since lambda types have no name that could be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::vector<CandidateModule> production_modules() { return auto_select_module(); }

// An unset module source is filled in here, so list_all_modules can call it without a check. A
// caller that sets its own source replaces the automatic selection.
WorkerState::WorkerState(WorkerOptions options) : options_(std::move(options)) {
  if (!options_.modules) options_.modules = production_modules;
}

// Returns a copy, so a caller can keep the route while refresh_routes or replace_routes swaps the
// map underneath.
std::optional<Route> WorkerState::clone_route(const std::string& thumbprint) const {
  auto it = routes_.find(thumbprint);
  if (it == routes_.end()) return std::nullopt;
  return it->second;
}

// A hit is returned as cached, without asking whether the card is still there. A miss lists each
// module once and looks again; a second miss gives nullopt, so an unknown thumbprint costs one
// full listing per call.
std::optional<Route> WorkerState::lookup_with_refresh(const std::string& thumbprint,
                                                      std::string_view miss_debug_text) {
  if (auto hit = clone_route(thumbprint)) return hit;
  log::debug(kTarget, miss_debug_text);
  refresh_routes();
  return clone_route(thumbprint);
}

// Modules are run one after the other, and the listings keep their order, which later decides who
// wins a duplicate certificate. Failed modules get an entry too, because the choice of the error
// reply depends on them. The route cache is not touched here.
std::vector<ModuleListing> WorkerState::list_all_modules() const {
  std::vector<CandidateModule> modules = options_.modules();
  std::vector<ModuleListing> listings;
  if (modules.empty()) {
    log::warn(kTarget, "no PKCS#11 middleware found on this system");
    return listings;
  }
  for (const auto& m : modules) {
    ListRun run = spawn_list_subprocess(m.path, std::nullopt);
    const std::string provider = display(m.vendor);
    const std::string qpath = debug_quoted(m.path);
    switch (run.outcome.kind) {
      case ListOutcomeKind::Certs:
        log::info(kTarget, "module " + provider + " at " + qpath + " returned " +
                               std::to_string(run.outcome.certs.size()) + " certs (subprocess)");
        break;
      case ListOutcomeKind::NoToken:
        log::info(kTarget, "module " + provider + " at " + qpath + " loaded, no token present (subprocess)");
        break;
      default:
        // TimedOut, ListFailed and Failed land here. "Skipping" in the message means only that
        // there are no certificates: the listing is still added below.
        if (first_failure_of(m.path)) {
          log::warn(kTarget, "list subprocess for " + qpath + " (" + provider + ") failed: " + debug(run.outcome) +
                                 ", skipping (bu mod\xC3\xBCl i\xC3\xA7in sonraki tekrarlar debug seviyesinde)");
        } else {
          log::debug(kTarget, "list subprocess for " + qpath + " (" + provider + ") failed again: " +
                                  debug(run.outcome) + ", skipping");
        }
    }
    // The outcome is moved out here, so the log lines that read it have to come first.
    listings.push_back(ModuleListing{m.path, std::move(run.outcome), run.list_arch, m.vendor});
  }
  return listings;
}

// Replaces the whole map instead of merging, so routes of a card that is no longer listed
// disappear.
void WorkerState::refresh_routes() { routes_ = build_route_cache(list_all_modules()).routes; }

// Reduces the listings to routes, certificates without duplicates, and two facts that
// list_certs_reply needs when there are no certificates: whether a module answered, and the first
// architecture error.
RouteCacheBuild build_route_cache(const std::vector<ModuleListing>& listings) {
  RouteCacheBuild b;
  for (const auto& l : listings) {
    switch (l.outcome.kind) {
      case ListOutcomeKind::Certs:
        b.any_module_answered = true;
        // This break leaves the switch, not the loop. Such a listing counts as an answer but adds
        // no route or certificate, so if it is the only one the reply is NoTokenPresent.
        if (l.list_arch == LIST_ARCH_NO_CHILD) break;
        for (const auto& c : l.outcome.certs) {
          if (b.routes.count(c.thumbprint)) continue;  // the first module that listed it wins
          // Route and certificate are added together, so each entry of b.certs has a route. If two
          // modules list the same three certificates, the result holds three, all routed to the
          // earlier module.
          b.routes.emplace(c.thumbprint,
                           Route{l.module, c.token.serial, c.token.label, c.slot_id, l.list_arch, l.provider});
          b.certs.push_back(c);
        }
        break;
      case ListOutcomeKind::NoToken:
      // A timeout counts as an answer, so with nothing else found the reply is NoTokenPresent and
      // not NoUsableMiddleware.
      case ListOutcomeKind::TimedOut:
        b.any_module_answered = true;
        break;
      case ListOutcomeKind::ListFailed:
        // Only these two texts count as an answer; another ListFailed text changes nothing in the
        // build. The match is on the exact text.
        if (l.outcome.text == LIST_FAILED_ALL_SLOTS || l.outcome.text == LIST_FAILED_TOKEN_INFO_UNREADABLE)
          b.any_module_answered = true;
        break;
      case ListOutcomeKind::Failed:
        if (l.outcome.error.is(WorkerErrorKind::ModuleArch) && !b.first_arch_error)
          b.first_arch_error = l.outcome.error.arch;
        break;
    }
  }
  return b;
}

// Expects the build made from these same listings. Certificates win over any failure, then
// unreadable token info, then the answered and architecture facts. With one module failing on
// architecture and another reporting NoToken, the reply is the no-token error that carries the
// architecture details.
CertListReply list_certs_reply(const std::vector<ModuleListing>& listings, const RouteCacheBuild& build) {
  if (!build.certs.empty()) return build.certs;
  for (const auto& l : listings) {
    if (l.outcome.is(ListOutcomeKind::ListFailed) && l.outcome.text == LIST_FAILED_TOKEN_INFO_UNREADABLE)
      return fail(WorkerError::unit(WorkerErrorKind::TokenInfoUnreadable));
  }
  if (build.any_module_answered && !build.first_arch_error)
    return fail(WorkerError::unit(WorkerErrorKind::NoTokenPresent));
  // The check above has returned if first_arch_error was empty, so it is set when this branch is
  // taken. The last return relies on the line before it in the same way.
  if (build.any_module_answered) return fail(WorkerError::no_token_present_arch(*build.first_arch_error));
  if (!build.first_arch_error) return fail(WorkerError::unit(WorkerErrorKind::NoUsableMiddleware));
  return fail(WorkerError::module_arch(*build.first_arch_error));
}

// Takes one request at a time, so a slow listing delays those queued behind it. The state lives on
// this thread's stack and keeps its routes from one request to the next. The loop ends when recv
// gives nothing.
void pkcs11_worker_thread(WorkerReceiver receiver, WorkerOptions options) {
  log::info(kTarget, "pkcs11-worker thread started (subprocess-per-module mode)");
  WorkerState state(std::move(options));
  for (;;) {
    std::optional<WorkerRequest> req = receiver.recv();
    if (!req) break;
    try {
      std::visit(Overloaded{
                     [&](WorkerRequest::ListCerts& r) {
                       auto listings = state.list_all_modules();
                       auto build = build_route_cache(listings);
                       // Replaced before the answer is chosen: a listing that
                       // finds nothing empties the cache too.
                       state.replace_routes(build.routes);
                       r.reply.send(list_certs_reply(listings, build));
                     },
                     [&](WorkerRequest::Diagnose& r) {
                       auto listings = state.list_all_modules();
                       // The cache has to be built before the listings are moved into the reply.
                       state.replace_routes(build_route_cache(listings).routes);
                       r.reply.send(std::move(listings));
                     },
                     [&](WorkerRequest::TokenProvider& r) {
                       // Answers from the cache alone. While no listing has filled it, the reply
                       // is NoTokenPresent even with a card inserted.
                       if (state.routes().empty()) {
                         r.reply.send(fail(WorkerError::unit(WorkerErrorKind::NoTokenPresent)));
                       } else {
                         r.reply.send(state.routes().begin()->second.provider);
                       }
                     },
                     [&](WorkerRequest::PinFlags& r) { r.reply.send(handle_pin_flags(state, r.thumbprint)); },
                     [&](WorkerRequest::VerifyPin& r) {
                       auto result = handle_verify_pin(state, r.cert, r.pin);
                       // Wiped after the handler has used it and before the reply goes out, so the
                       // request's PIN is cleared by the time the waiter gets this result.
                       r.pin.wipe();
                       r.reply.send(std::move(result));
                     },
                     [&](WorkerRequest::Sign& r) {
                       auto result = handle_sign(state, r.cert, r.pin, std::move(r.digest));
                       r.pin.wipe();
                       r.reply.send(std::move(result));
                     },
                 },
                 req->body);
    } catch (const std::exception& e) {
      // The request's reply sender is dropped with it: its waiter gets
      // WorkerDead, and the thread goes on with the next request.
      log::error(kTarget, std::string("pkcs11-worker request failed: ") + e.what());
    }
  }
  log::info(kTarget, "pkcs11-worker thread shutting down (channel closed)");
}

}  // namespace ravlek::core
