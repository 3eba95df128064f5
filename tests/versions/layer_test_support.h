/*
 * Builds small Krita archives for the layer tests and reads archives back. Markup from layer()
 * goes into maindoc(), whose text becomes a member in make_kra(); parse() and archive_members()
 * take results apart again. Failures are recorded through gtest while the helpers still return a
 * value, so the calling test goes on.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/bytes.h"
#include "kra/kra_archive.h"
#include "kra/xml_tree.h"
#include "kra/zip_writer.h"

namespace ptm::test {

// A small .kra in memory: the members in the given order, deflated.
inline Bytes make_kra(const std::vector<std::pair<std::string, std::string>>& members) {
  MemoryZipSink sink;
  ZipWriter zip(sink);
  for (const auto& [name, bytes] : members) EXPECT_TRUE(zip.add_member(name, as_bytes(bytes), false, 6)) << name;
  // Must come before take(): a zip ends with its central directory, which can be written only once
  // all members are in.
  EXPECT_TRUE(zip.finish());
  return sink.take();
}

// A maindoc.xml with one IMAGE holding the given layers markup.
inline std::string maindoc(const std::string& image_attrs, const std::string& layers) {
  // The closing tag is written even without layers, so tests of a self-closing element bring their
  // own markup.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE DOC PUBLIC '-//KDE//DTD krita 2.0//EN' "
         "'http://www.calligra.org/DTD/krita-2.0.dtd'>\n<DOC xmlns=\"http://www.calligra.org/DTD/krita\">\n <IMAGE " +
         image_attrs + ">\n  <layers>" + layers + "\n  </layers>\n </IMAGE>\n</DOC>\n";
}

// One paint layer element.
inline std::string layer(const std::string& name, const std::string& uuid, const std::string& filename,
                         const std::string& more = "") {
  // Values go in unescaped, so callers pass escaped text, and more has to start with a space.
  return "\n   <layer name=\"" + name + "\" uuid=\"" + uuid + "\" filename=\"" + filename +
         "\" opacity=\"255\" compositeop=\"normal\" visible=\"1\"" + more + "/>";
}

inline XmlDocument parse(const std::string& text) {
  auto doc = parse_xml(text, CoreError::CorruptKra, "");
  EXPECT_TRUE(doc) << core_error_message(doc.error());
  return doc ? std::move(*doc) : XmlDocument("", {});
}

// The members of an in-memory archive, in order, uncompressed.
inline std::vector<std::pair<std::string, Bytes>> archive_members(ByteView kra) {
  std::vector<std::pair<std::string, Bytes>> out;
  auto archive = open_kra_archive(kra);
  EXPECT_TRUE(archive);
  if (!archive) return out;
  for (uint64_t i = 0; i < archive->member_count(); ++i) {
    auto member = archive->open_member(i);
    EXPECT_TRUE(member);
    if (!member) return out;
    std::string name = member->info().name;
    auto bytes = read_entry_capped(*member);
    EXPECT_TRUE(bytes);
    // An unreadable member stays in the list with empty bytes, so later ones keep their index.
    out.emplace_back(std::move(name), bytes ? std::move(*bytes) : Bytes{});
  }
  return out;
}

inline std::vector<std::string> member_names(ByteView kra) {
  std::vector<std::string> out;
  for (auto& [name, bytes] : archive_members(kra)) out.push_back(name);
  return out;
}

}  // namespace ptm::test
