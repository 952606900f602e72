/*
 * Decodes an authorityInfoAccess value element by element and gives up on the whole value at the
 * first part that does not decode. read_authority_info_access walks the descriptors and hands each
 * location to read_general_name, which checks the structure its form asks for and uses is_name for
 * directory names. The locations returned are views into the caller's bytes, so that buffer must
 * outlive them.
 */
#include "authority_info_access.hpp"

#include "ravlek/core/base/utf8.hpp"

namespace ravlek::core::x509::der {

namespace {

// Name ::= SEQUENCE OF SET OF SEQUENCE { OBJECT IDENTIFIER, ANY }
bool is_name(Bytes value) {
  auto seq = read_single(value);
  if (!seq || !seq->is_sequence()) return false;
  // An empty sequence skips the loop and is accepted as an empty Name.
  Reader rdns(seq->content);
  while (!rdns.at_end()) {
    auto rdn = rdns.next();
    if (!rdn || !rdn->is_set()) return false;
    Reader atvs(rdn->content);
    while (!atvs.at_end()) {
      auto atv = atvs.next();
      if (!atv || !atv->is_sequence()) return false;
      Reader parts(atv->content);
      auto type = parts.next();
      if (!type || !type->is_oid() || !valid_oid_body(type->content)) return false;
      auto val = parts.next();
      // The value may be of any type, but nothing may follow it inside the pair.
      if (!val || !parts.at_end()) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<GeneralNameForm> read_general_name(const Tlv& name) {
  if (name.tag_class != TagClass::ContextSpecific) return std::nullopt;
  switch (name.tag) {
    case 0: {  // otherName: type-id and [0] EXPLICIT value
      if (!name.constructed) return std::nullopt;
      Reader r(name.content);
      auto type = r.next();
      if (!type || !type->is_oid() || !valid_oid_body(type->content)) return std::nullopt;
      auto val = r.next();
      if (!val || !val->is(TagClass::ContextSpecific, true, 0) || !r.at_end()) return std::nullopt;
      // The explicit wrapper must hold exactly one element; read_single refuses both none and
      // trailing bytes.
      if (!read_single(val->content)) return std::nullopt;
      return GeneralNameForm::OtherName;
    }
    case 1:
    case 2:
    case 6:
      if (name.constructed || !is_valid_utf8(as_text(name.content))) return std::nullopt;
      // The cast is valid because tags 1, 2 and 6 equal the enum values of the three text forms.
      return static_cast<GeneralNameForm>(name.tag);
    case 4:  // directoryName: [4] EXPLICIT Name
      if (!name.constructed || !is_name(name.content)) return std::nullopt;
      return GeneralNameForm::DirectoryName;
    case 5:
      if (!name.constructed) return std::nullopt;
      return GeneralNameForm::EdiPartyName;
    case 7:
      if (name.constructed) return std::nullopt;
      return GeneralNameForm::IpAddress;
    case 8:
      if (name.constructed || !valid_oid_body(name.content)) return std::nullopt;
      return GeneralNameForm::RegisteredId;
    default:  // 3 is x400Address, anything above is no GeneralName
      return std::nullopt;
  }
}

std::optional<std::vector<AccessDescription>> read_authority_info_access(Bytes extension_value) {
  auto outer = read_single(extension_value);
  if (!outer || !outer->is_sequence()) return std::nullopt;
  std::vector<AccessDescription> out;
  Reader descs(outer->content);
  // An empty outer sequence gives an empty vector, which is different from the nullopt of a value
  // that fails to decode.
  while (!descs.at_end()) {
    auto d = descs.next();
    if (!d || !d->is_sequence()) return std::nullopt;
    Reader parts(d->content);
    auto method = parts.next();
    if (!method || !method->is_oid()) return std::nullopt;
    auto text = oid_body_text(method->content);
    if (!text) return std::nullopt;
    auto loc = parts.next();
    if (!loc || !parts.at_end()) return std::nullopt;
    auto form = read_general_name(*loc);
    if (!form) return std::nullopt;
    // The method text is owned by the entry, while the location still points into extension_value.
    out.push_back(AccessDescription{std::move(*text), *form, loc->content});
  }
  return out;
}

}  // namespace ravlek::core::x509::der
