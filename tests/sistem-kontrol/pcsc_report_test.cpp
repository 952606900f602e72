// The PC/SC child's report line and its code rules, as tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ravlek/sk/pcsc.hpp"

namespace ravlek::sk {
namespace {

TEST(PcscReport, JsonHasTheFixedKeyOrderAndEscapes) {
  struct Case {
    const char* name;
    PcscChildReport report;
    std::string json;
  } cases[] = {
      {"ok with readers",
       {{{"Virtual PCD 00 00", true}, {"Okuyucu \"Ç\" \\ \x01\t/", false}}, std::nullopt, PcscContext::Ok},
       R"({"context":"ok","error":null,"readers":[{"name":"Virtual PCD 00 00","card_present":true},)"
       R"({"name":"Okuyucu \"Ç\" \\ \u0001\t/","card_present":false}]})"},
      {"ok without readers", {{}, std::nullopt, PcscContext::Ok}, R"({"context":"ok","error":null,"readers":[]})"},
      {"no service", {{}, std::nullopt, PcscContext::NoService},
       R"({"context":"no_service","error":null,"readers":[]})"},
      {"error", {{}, std::string("Not enough memory available to complete this command"), PcscContext::Error},
       R"({"context":"error","error":"Not enough memory available to complete this command","readers":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The assertion stops the test on failure, because the next line dereferences the result.
    auto json = print_pcsc_report(c.report);
    ASSERT_TRUE(json) << display(json.error());
    EXPECT_EQ(*json, c.json);
  }
}

// Byte 0xff cannot occur anywhere in UTF-8, so the name has no valid JSON form and printing must
// return an error with some text.
TEST(PcscReport, TextThatIsNotUtf8IsASerialisationFailure) {
  PcscChildReport r{{{std::string("bad \xff name"), false}}, std::nullopt, PcscContext::Ok};
  auto json = print_pcsc_report(r);
  ASSERT_FALSE(json);
  EXPECT_FALSE(display(json.error()).empty());
}

// The rows sit on both sides of each edge: 0x80100001 to 0x80100031 and 0x80100065 to 0x80100072
// map to themselves, and their neighbours 0x80100000, 0x80100032, 0x80100064 and 0x80100073 become
// 0x80100014.
TEST(PcscReport, CodesOutsideTheSmartCardRangesBecomeTheUnknownError) {
  const std::pair<std::uint32_t, std::uint32_t> table[] = {
      {0x80100001, 0x80100001}, {0x80100031, 0x80100031}, {0x80100032, 0x80100014}, {0x80100064, 0x80100014},
      {0x80100065, 0x80100065}, {0x80100072, 0x80100072}, {0x80100073, 0x80100014}, {0x80100000, 0x80100014},
      {0x00000005, 0x80100014}, {0xffffffff, 0x80100014},
  };
  for (auto [in, out] : table) EXPECT_EQ(map_pcsc_code(in), out) << std::hex << in;
  EXPECT_EQ(pcsc_code_description(0x80100014), "An internal error has been detected, but the source is unknown");
  // An unmapped code may go straight to the description and still gets the unknown error's text.
  EXPECT_EQ(pcsc_code_description(0x12345), "An internal error has been detected, but the source is unknown");
  EXPECT_EQ(pcsc_code_description(0x8010002E), "Cannot find a smart card reader");
  // The loop also crosses the gap between the two ranges, so those codes need a description
  // without a final full stop too.
  for (std::uint32_t c = 0x80100001; c <= 0x80100072; ++c) {
    const std::string d = pcsc_code_description(c);
    EXPECT_FALSE(d.empty());
    EXPECT_NE(d.back(), '.') << std::hex << c;
  }
}

// With NoService the error stays empty, since the context value already tells the reason. Code
// 0x00000001 lies outside the smart card ranges and so carries the unknown error's text.
TEST(PcscReport, AFailedContextIsNoServiceOnlyForAMissingOrStoppedService) {
  struct Case {
    std::uint32_t code;
    PcscContext context;
    std::optional<std::string> error;
  } cases[] = {
      {0x8010001D, PcscContext::NoService, std::nullopt},
      {0x8010001E, PcscContext::NoService, std::nullopt},
      {0x80100006, PcscContext::Error, "Not enough memory available to complete this command"},
      {0x80100017, PcscContext::Error, "The specified reader is not currently available for use"},
      {0x00000001, PcscContext::Error, "An internal error has been detected, but the source is unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    PcscChildReport r = report_for_context_failure(c.code);
    EXPECT_EQ(r.context, c.context);
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(r.readers.empty());
  }
}

}  // namespace
}  // namespace ravlek::sk
