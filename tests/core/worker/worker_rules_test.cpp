// The worker's listing rules as functions over synthetic listings: the route
// cache build with its de-duplication, and the choice of the ListCerts answer.
#include <gtest/gtest.h>

#include "ravlek/core/worker/worker.hpp"

namespace ravlek::core {
namespace {

// Builds a certificate holding only a thumbprint, slot, serial and label. Repeating t 64 times
// gives the length of a hex SHA-256, so one letter is enough to tell two certificates apart, and
// the same letter used twice makes a duplicate.
CertInfo cert(char t, std::uint64_t slot, std::string serial = "S", std::string label = "L") {
  CertInfo c;
  c.thumbprint = std::string(64, t);
  c.slot_id = slot;
  c.token.serial = std::move(serial);
  c.token.label = std::move(label);
  return c;
}

ModuleListing listing(std::string module, ListOutcome o, std::uint8_t arch = 0,
                      Provider p = Provider::Unknown) {
  return ModuleListing{std::move(module), std::move(o), arch, p};
}

TEST(RouteCacheBuild, FirstModuleWinsAndCertificatesAreListedOnce) {
  // Certificate b is in both of the first two listings with a different slot, serial and label, so
  // whichever copy survives shows which module won. Certificate d belongs to the listing marked
  // LIST_ARCH_NO_CHILD.
  const auto listings = std::vector<ModuleListing>{
      listing("/m1.so", ListOutcome::certs_of({cert('a', 1, "S1", "L1"), cert('b', 1, "S1", "L1")}), 0,
              Provider::Akis),
      listing("/m2.so", ListOutcome::certs_of({cert('b', 9, "S2", "L2"), cert('c', 9, "S2", "L2")}), 0,
              Provider::Etugra),
      listing("/m3.so", ListOutcome::certs_of({cert('d', 4)}), LIST_ARCH_NO_CHILD),
  };
  RouteCacheBuild b = build_route_cache(listings);
  // Five certificates go in. The second b is a duplicate and d has no child behind it, which
  // leaves a, b and c. The size is asserted because the lines below index into the vector.
  ASSERT_EQ(b.certs.size(), 3u);
  EXPECT_EQ(b.certs[0].thumbprint, std::string(64, 'a'));
  EXPECT_EQ(b.certs[1].thumbprint, std::string(64, 'b'));
  EXPECT_EQ(b.certs[1].slot_id, 1u) << "the copy of the first module";
  EXPECT_EQ(b.certs[2].thumbprint, std::string(64, 'c'));
  EXPECT_EQ(b.routes.size(), 3u) << "a listing without a child contributes nothing";
  // The whole route is compared, so serial, label and slot must all come from /m1.so. A mix such
  // as the first module with slot 9 would fail here.
  EXPECT_EQ(b.routes.at(std::string(64, 'b')), (Route{"/m1.so", "S1", "L1", 1, 0, Provider::Akis}));
  EXPECT_EQ(b.routes.at(std::string(64, 'c')), (Route{"/m2.so", "S2", "L2", 9, 0, Provider::Etugra}));
  EXPECT_TRUE(b.any_module_answered);
  EXPECT_FALSE(b.first_arch_error);
}

TEST(ListCertsReply, ErrorChoiceTable) {
  // Wraps an architecture error as a failed listing, the same shape as the der_parse failure
  // below, so only the kind of error tells the two apart.
  const auto arch = [](ModuleArchError k) { return ListOutcome::failed(WorkerError::module_arch(k)); };
  const auto other = ListOutcome::failed(WorkerError::der_parse("spawn list subprocess: x"));
  struct Case {
    const char* name;
    // Each entry becomes the listing of one module, in this order. The order matters for the rows
    // that expect the first architecture failure.
    std::vector<ListOutcome> outcomes;
    std::optional<WorkerError> want;  // none: certificates
  };
  const std::vector<Case> cases = {
      {"no module at all", {}, WorkerError::unit(WorkerErrorKind::NoUsableMiddleware)},
      {"certificates win over every failure",
       {other, ListOutcome::certs_of({cert('a', 1)}), arch(ModuleArchError::NoCommonArch)}, std::nullopt},
      {"one module timed out", {ListOutcome::timed_out(false), other}, WorkerError::unit(WorkerErrorKind::NoTokenPresent)},
      {"no token", {ListOutcome::no_token()}, WorkerError::unit(WorkerErrorKind::NoTokenPresent)},
      {"empty certificate list counts as an answer", {ListOutcome::certs_of({})},
       WorkerError::unit(WorkerErrorKind::NoTokenPresent)},
      {"token info unreadable beats an arch failure",
       {arch(ModuleArchError::NoCommonArch), ListOutcome::list_failed(LIST_FAILED_TOKEN_INFO_UNREADABLE)},
       WorkerError::unit(WorkerErrorKind::TokenInfoUnreadable)},
      {"all slots failed is an answer", {ListOutcome::list_failed(LIST_FAILED_ALL_SLOTS)},
       WorkerError::unit(WorkerErrorKind::NoTokenPresent)},
      {"another ListFailed text is no answer", {ListOutcome::list_failed("list subprocess for x exited: ...")},
       WorkerError::unit(WorkerErrorKind::NoUsableMiddleware)},
      {"only other failures", {other, other}, WorkerError::unit(WorkerErrorKind::NoUsableMiddleware)},
      {"the first arch failure met",
       {other, arch(ModuleArchError::RouteArchMismatch), arch(ModuleArchError::NoCommonArch)},
       WorkerError::module_arch(ModuleArchError::RouteArchMismatch)},
      {"an answer and an arch failure",
       {arch(ModuleArchError::Module32BitOnly), ListOutcome::no_token()},
       WorkerError::no_token_present_arch(ModuleArchError::Module32BitOnly)},
  };
  for (const auto& c : cases) {
    std::vector<ModuleListing> ls;
    // Modules are named /m0, /m1 and so on, so equal outcomes still belong to different modules.
    // The default arch of 0 keeps them from being skipped as listings without a child.
    for (std::size_t i = 0; i < c.outcomes.size(); ++i) ls.push_back(listing("/m" + std::to_string(i), c.outcomes[i]));
    // The reply takes both the listings and the cache built from them, so both arguments must come
    // from the same vector.
    CertListReply r = list_certs_reply(ls, build_route_cache(ls));
    if (!c.want) {
      ASSERT_TRUE(r) << c.name << ": " << display(r.error());
      EXPECT_EQ(r->size(), 1u) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // Comparing the whole error also checks the architecture kind it carries: with
      // RouteArchMismatch ahead of NoCommonArch, only RouteArchMismatch passes.
      EXPECT_EQ(r.error(), *c.want) << c.name << ": " << debug(r.error());
    }
  }
}

}  // namespace
}  // namespace ravlek::core
