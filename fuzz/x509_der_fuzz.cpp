// Feeds arbitrary bytes to every DER reader of our own: the element reader
// walked recursively, the qcStatements reader with its QcType and
// legislation readers, the authorityInfoAccess reader and the RSAPublicKey
// reader. Each must return without reading outside its input.
#include <cstddef>
#include <cstdint>

#include "authority_info_access.hpp"
#include "qc_statements.hpp"
#include "rsa_public_key.hpp"

namespace der = ravlek::core::x509::der;

namespace {

std::size_t walk(der::Bytes in, int depth) {
  std::size_t seen = 0;
  der::Reader r(in);
  while (!r.at_end()) {
    auto t = r.next();
    if (!t) break;
    seen += t->whole.size();
    if (t->constructed && depth < 32) seen += walk(t->content, depth + 1);
    if (t->is_oid()) seen += der::oid_body_text(t->content).value_or("").size();
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const der::Bytes in(data, size);
  volatile std::size_t sink = walk(in, 0);

  if (auto statements = der::read_qc_statements(in)) {
    for (const auto& s : *statements) {
      if (!s.info) continue;
      if (auto types = der::read_qc_types(*s.info)) sink = sink + types->size();
      if (auto countries = der::read_qc_legislation(*s.info)) sink = sink + countries->size();
    }
  }
  if (auto descriptions = der::read_authority_info_access(in)) {
    for (const auto& d : *descriptions) sink = sink + d.location.size() + d.method.size();
  }
  sink = sink + der::rsa_modulus_bits(in).value_or(0);
  (void)sink;
  return 0;
}
