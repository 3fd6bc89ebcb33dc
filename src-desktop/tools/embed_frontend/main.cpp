// Build-time generator of the embedded front end.
//
//   embed_frontend <export folder> <output .cpp>
//
// Walks the export folder, compresses every regular file with Brotli (identical compressed
// contents are stored once), hashes every ".js" file and every non-empty inline script of each
// ".html" file with SHA-256 into content-security-policy hash sources, and writes a C++ source that
// defines `context::embedded_frontend()` (src/lib/context/embedded.hpp) over tables sorted by key.
// The output is written to a ".tmp" sibling and renamed over the target, so a failed run leaves no
// half-written source behind.

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/html_scripts.hpp"

namespace fs = std::filesystem;

namespace {

struct Failure {
  std::string message;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{"cannot open " + path.string()};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Failure{"cannot read " + path.string()};
  return bytes;
}

std::string brotli(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  if (out.empty()) throw Failure{"file too large to compress"};
  std::size_t size = out.size();
  const auto ok = BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                        reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (ok != BROTLI_TRUE) throw Failure{"Brotli compression failed"};
  out.resize(size);
  return out;
}

// "'sha256-<standard Base64 of the digest>'"
std::string hash_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw Failure{"SHA-256 failed"};
  }
  unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int written = EVP_EncodeBlock(base64, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(written)) + "'";
}

// A C++ string literal holding `bytes` exactly: printable ASCII as itself, everything else (and the
// characters that would end or bend the literal) as three-digit octal escapes, which never run into
// a following digit. Long contents are split over lines.
void write_literal(std::ostream& out, std::string_view bytes) {
  static constexpr char digits[] = "01234567";
  out << '"';
  std::size_t column = 0;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << c;
      column += 1;
    } else {
      out << '\\' << digits[(u >> 6) & 7] << digits[(u >> 3) & 7] << digits[u & 7];
      column += 4;
    }
    if (column >= 96) {
      out << "\"\n    \"";
      column = 0;
    }
  }
  out << '"';
}

struct Page {
  std::string key;
  std::vector<std::string> hashes;
};

struct Export {
  std::map<std::string, std::size_t> files;  // key -> stored content index, sorted byte-wise
  std::vector<std::string> contents;         // distinct compressed contents
  std::vector<std::string> global_hashes;    // in key order
  std::vector<Page> pages;                   // in key order
};

Export read_export(const fs::path& root) {
  if (!fs::is_directory(root)) throw Failure{"the export folder " + root.string() + " is missing"};
  std::map<std::string, fs::path> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string key = "/" + it->path().lexically_relative(root).generic_string();
    found.emplace(key, it->path());
  }
  if (ec) throw Failure{"cannot walk " + root.string() + ": " + ec.message()};
  if (found.empty()) throw Failure{"the export folder " + root.string() + " holds no file"};

  Export out;
  std::map<std::string, std::size_t> stored;
  for (const auto& [key, path] : found) {
    const std::string bytes = read_file(path);
    std::string compressed = brotli(bytes);
    auto [slot, added] = stored.emplace(std::move(compressed), out.contents.size());
    if (added) out.contents.push_back(slot->first);
    out.files.emplace(key, slot->second);
    if (key.ends_with(".js")) out.global_hashes.push_back(hash_source(bytes));
    if (key.ends_with(".html")) {
      Page page{key, {}};
      for (const auto& script : base::inline_scripts(bytes)) page.hashes.push_back(hash_source(script));
      out.pages.push_back(std::move(page));
    }
  }
  return out;
}

std::string generate(const Export& ex, const fs::path& root) {
  std::ostringstream out;
  out << "// Generated at build time by embed_frontend from " << root.filename().generic_string()
      << "/: do not edit.\n\n"
      << "#include \"lib/context/embedded.hpp\"\n\n"
      << "namespace context {\nnamespace {\n\n";
  for (std::size_t i = 0; i < ex.contents.size(); ++i) {
    out << "constexpr unsigned char content_" << i << "[" << ex.contents[i].size() + 1 << "] =\n    ";
    write_literal(out, ex.contents[i]);
    out << ";\n";
  }
  out << "\nconstexpr EmbeddedFile files[] = {\n";
  for (const auto& [key, index] : ex.files) {
    out << "    {";
    write_literal(out, key);
    out << ", content_" << index << ", " << ex.contents[index].size() << "},\n";
  }
  out << "};\n\n";

  out << "constexpr std::string_view global_hashes[] = {\n";
  for (const auto& h : ex.global_hashes) {
    out << "    ";
    write_literal(out, h);
    out << ",\n";
  }
  if (ex.global_hashes.empty()) out << "    \"\",\n";
  out << "};\n\n";

  for (std::size_t i = 0; i < ex.pages.size(); ++i) {
    out << "constexpr std::string_view page_hashes_" << i << "[] = {\n";
    for (const auto& h : ex.pages[i].hashes) {
      out << "    ";
      write_literal(out, h);
      out << ",\n";
    }
    if (ex.pages[i].hashes.empty()) out << "    \"\",\n";
    out << "};\n";
  }
  out << "\nconstexpr EmbeddedPage pages[] = {\n";
  for (std::size_t i = 0; i < ex.pages.size(); ++i) {
    out << "    {";
    write_literal(out, ex.pages[i].key);
    out << ", std::span<const std::string_view>(page_hashes_" << i << ", " << ex.pages[i].hashes.size() << ")},\n";
  }
  if (ex.pages.empty()) out << "    {\"\", {}},\n";
  out << "};\n\n}  // namespace\n\n"
      << "const EmbeddedFrontend& embedded_frontend() {\n"
      << "  static constexpr EmbeddedFrontend frontend{\n"
      << "      std::span<const EmbeddedFile>(files, " << ex.files.size() << "),\n"
      << "      std::span<const std::string_view>(global_hashes, " << ex.global_hashes.size() << "),\n"
      << "      std::span<const EmbeddedPage>(pages, " << ex.pages.size() << ")};\n"
      << "  return frontend;\n}\n\n}  // namespace context\n";
  return out.str();
}

void write_output(const fs::path& target, const std::string& text) {
  const fs::path tmp = target.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw Failure{"cannot create " + tmp.string()};
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) throw Failure{"cannot write " + tmp.string()};
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) throw Failure{"cannot rename " + tmp.string() + ": " + ec.message()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: embed_frontend <export folder> <output .cpp>\n");
    return 2;
  }
  try {
    const fs::path root = fs::path(argv[1]).lexically_normal();
    const Export ex = read_export(root);
    write_output(argv[2], generate(ex, root));
    std::size_t compressed = 0;
    for (const auto& c : ex.contents) compressed += c.size();
    std::fprintf(stderr, "embed_frontend: %zu files, %zu distinct contents, %zu compressed bytes\n", ex.files.size(),
                 ex.contents.size(), compressed);
    return 0;
  } catch (const Failure& f) {
    std::fprintf(stderr, "embed_frontend: %s\n", f.message.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "embed_frontend: %s\n", e.what());
  }
  return 1;
}
