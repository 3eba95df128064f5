// ptm_embed_page: turns folders of page files into what a program embeds. Each file is
// brotli-compressed into one blob; a C++ file lists the files (path, MIME type, place in the blob)
// and carries the content-security-policy hashes of index.html's inline scripts.
//
//   ptm_embed_page <out.cpp> <out.blob> <folder>...
//
// Files of later folders join those of earlier ones; a path found twice is an error.

#include <brotli/encode.h>
#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "shell/mime_types.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Changes each byte in place and keeps the length, so an offset found in the folded copy also
// holds in the original; inline_scripts relies on that.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The text of every inline <script> element (one without a src attribute), exactly as written.
std::vector<std::string> inline_scripts(const std::string& html) {
  // Tags are found in the lower-cased copy, but the text is cut from the original, because a hash
  // matches only the exact bytes. When a bare opening tag starts the page and a() follows it, at
  // is 0, tag_end 7 and close 11, so substr(8, 3) gives a().
  std::vector<std::string> scripts;
  const std::string folded = lower(html);
  size_t at = 0;
  while ((at = folded.find("<script", at)) != std::string::npos) {
    const size_t tag_end = folded.find('>', at);
    if (tag_end == std::string::npos) break;
    const std::string tag = folded.substr(at, tag_end - at);
    const size_t close = folded.find("</script", tag_end);
    if (close == std::string::npos) break;
    const bool has_src = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                         tag.find("\nsrc=") != std::string::npos;
    if (!has_src) scripts.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    // Resuming at the closing tag cannot match it again, since its slash breaks the search text.
    at = close;
  }
  return scripts;
}

// Builds one source expression for the policy, with the single quotes that its syntax requires.
// The browser hashes the same text, so even one changed space gives a different hash.
std::string csp_hash(const std::string& script) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(script.data()), static_cast<gssize>(script.size()));
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(sum, digest, &length);
  g_checksum_free(sum);
  gchar* base64 = g_base64_encode(digest, length);
  std::string out = "'sha256-" + std::string(base64) + "'";
  g_free(base64);
  return out;
}

// Returns an empty string when the encoder fails. Empty input still yields a non-empty stream, so
// main can tell the two apart.
std::string compress(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  // Goes in as the room available and comes back as the compressed length, to which the buffer is
  // then cut.
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size, reinterpret_cast<uint8_t*>(out.data())))
    return {};
  out.resize(size);
  return out;
}

std::string cpp_string(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f || c == '?') {
      // An octal escape ends after three digits, so a digit that follows is not swallowed as it
      // could be after a hex escape: a newline before 7 becomes \0127. Escaping the question mark
      // keeps trigraphs from forming.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A path as the assembler reads it between double quotes.
std::string asm_string(const std::string& text) {
  // The surrounding quotes are left to the caller. The result still goes through cpp_string, so
  // a"b becomes a\"b here and a\\\"b in the generated source.
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: ptm_embed_page <out.cpp> <out.blob> <folder>...\n");
    return 2;
  }
  const fs::path out_cpp = argv[1];
  // Made absolute because the path ends up in an .incbin directive, which the assembler would
  // otherwise resolve from its own working directory.
  const fs::path out_blob = fs::absolute(argv[2]);
  std::map<std::string, fs::path> files;  // sorted by path, as the program looks them up
  for (int i = 3; i < argc; ++i) {
    const fs::path root = argv[i];
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
      std::fprintf(stderr, "ptm_embed_page: %s is not a folder\n", root.c_str());
      return 1;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      // The key leaves out the root's name and uses forward slashes: dist/assets/a.js under the
      // root dist becomes assets/a.js. That is how files from two roots can clash.
      const std::string rel = fs::relative(entry.path(), root).generic_string();
      if (!files.emplace(rel, entry.path()).second) {
        std::fprintf(stderr, "ptm_embed_page: %s is in more than one folder\n", rel.c_str());
        return 1;
      }
    }
  }
  if (!files.count("index.html")) {
    std::fprintf(stderr, "ptm_embed_page: the page has no index.html\n");
    return 1;
  }

  std::string blob;
  std::ostringstream table;
  std::string hashes;
  for (const auto& [rel, path] : files) {
    const std::string data = read_file(path);
    const std::string packed = compress(data);
    if (packed.empty() && !data.empty()) {
      std::fprintf(stderr, "ptm_embed_page: cannot compress %s\n", rel.c_str());
      return 1;
    }
    // The row must be written before the blob grows, since the blob's current size is this file's
    // offset. Two files packed to 100 and 40 bytes get the offsets 0 and 100.
    table << "    {" << cpp_string(rel) << ", " << cpp_string(std::string(ptm::mime_type_for(rel))) << ", "
          << blob.size() << "u, " << packed.size() << "u, " << data.size() << "u},\n";
    blob += packed;
    // Hashes are taken from the uncompressed page and joined by single spaces into one source
    // list.
    if (rel == "index.html")
      for (const std::string& script : inline_scripts(data)) hashes += (hashes.empty() ? "" : " ") + csp_hash(script);
  }

  std::ofstream blob_out(out_blob, std::ios::binary | std::ios::trunc);
  blob_out.write(blob.data(), static_cast<std::streamsize>(blob.size()));
  blob_out.close();
  gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(blob.data()), blob.size());

  std::ofstream cpp(out_cpp, std::ios::trunc);
  // The blob is read when this generated source is assembled, so it must still be at that path
  // then. The .previous directive returns to the section in use before.
  cpp << "// Generated by ptm_embed_page from the page's folders; not to be edited.\n"
      << "// The blob's digest is here so that a changed blob also changes this file: " << digest << "\n"
      << "#include \"shell/page_files.h\"\n\n"
      << "__asm__(" << cpp_string(".section .rodata\n.balign 16\n.globl ptm_page_blob\n.hidden ptm_page_blob\n"
                                 "ptm_page_blob:\n.incbin \"" + asm_string(out_blob.string()) +
                                 "\"\n.byte 0\n.previous\n")
      << ");\n\n"
      << "extern \"C\" const unsigned char ptm_page_blob[];\n\n"
      << "namespace ptm {\n\n"
      << "namespace {\n\n"
      << "constexpr PageFileEntry kPageFiles[] = {\n"
      << table.str() << "};\n\n"
      << "}  // namespace\n\n"
      << "const PageFiles& embedded_page_files() {\n"
      << "  static const PageFiles files(kPageFiles, ptm_page_blob, " << cpp_string(hashes) << ");\n"
      << "  return files;\n"
      << "}\n\n"
      << "}  // namespace ptm\n";
  g_free(digest);
  return cpp.good() ? 0 : 1;
}
