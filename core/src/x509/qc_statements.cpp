/*
 * Turns the nested DER of a qcStatements extension into owned identifier texts plus views of each
 * statement's information. A caller first runs read_qc_statements on the extension value, then
 * passes one statement's information to the reader that fits its identifier. Each reader is all or
 * nothing: one bad element discards the results gathered so far.
 */
#include "qc_statements.hpp"

namespace ravlek::core::x509::der {

namespace {
// Applied to QcType entries only, not to statement identifiers; a 40-byte body makes read_qc_types
// give up the whole list.
constexpr std::size_t MAX_QC_TYPE_OID_BODY = 39;
}

std::optional<std::vector<QcStatement>> read_qc_statements(Bytes extension_value) {
  auto outer = read_single(extension_value);
  if (!outer || !outer->is_sequence()) return std::nullopt;
  // An empty outer sequence leaves the loop unentered and gives an empty list, which callers can
  // tell from a failed decode.
  std::vector<QcStatement> out;
  Reader statements(outer->content);
  while (!statements.at_end()) {
    auto st = statements.next();
    if (!st || !st->is_sequence()) return std::nullopt;
    Reader fields(st->content);
    auto id = fields.next();
    if (!id || !id->is_oid()) return std::nullopt;
    auto text = oid_body_text(id->content);
    if (!text) return std::nullopt;
    QcStatement q{std::move(*text), std::nullopt};
    if (!fields.at_end()) {
      auto info = fields.next();
      if (!info || !fields.at_end()) return std::nullopt;
      // Tag and length are kept because the information readers call read_single on these bytes
      // again. The view points into extension_value, so that buffer must outlive the result.
      q.info = info->whole;
    }
    out.push_back(std::move(q));
  }
  return out;
}

std::optional<std::vector<std::string>> read_qc_types(Bytes info) {
  auto seq = read_single(info);
  if (!seq || !seq->is_sequence()) return std::nullopt;
  std::vector<std::string> out;
  Reader r(seq->content);
  while (!r.at_end()) {
    auto oid = r.next();
    if (!oid || !oid->is_oid() || oid->content.size() > MAX_QC_TYPE_OID_BODY) return std::nullopt;
    auto text = oid_body_text(oid->content);
    if (!text) return std::nullopt;
    out.push_back(std::move(*text));
  }
  return out;
}

std::optional<std::vector<std::string>> read_qc_legislation(Bytes info) {
  auto seq = read_single(info);
  if (!seq || !seq->is_sequence()) return std::nullopt;
  std::vector<std::string> out;
  Reader r(seq->content);
  while (!r.at_end()) {
    auto s = r.next();
    if (!s || !s->is(TagClass::Universal, false, TAG_PRINTABLE_STRING) ||
        !is_printable_string(s->content)) {
      return std::nullopt;
    }
    out.emplace_back(s->content.begin(), s->content.end());
  }
  return out;
}

}  // namespace ravlek::core::x509::der
