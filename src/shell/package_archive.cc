/*
 * Unpacks a gzip-compressed tar held in memory and returns a copy of one regular file from it.
 * gunzip inflates the whole archive first, within the caller's limit; extract_package_member then
 * walks it header by header, checking size and checksum before it uses an entry. A long name
 * arrives as an entry of its own and is carried over to the next one. The first entry with the
 * wanted name decides the result, even if that is a refusal.
 */
#include "shell/package_archive.h"

#include <zlib.h>

#include <charconv>
#include <memory>

namespace orvane {

namespace {

constexpr size_t BLOCK = 512;

Result<std::string, std::string> gunzip(std::string_view in, size_t max_out) {
  z_stream z{};
  // 16 + MAX_WBITS: a gzip wrapper, not a zlib one.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return fail(std::string("the package could not be decompressed"));
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  std::string out;
  char buf[64 * 1024];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // Empty input ends here too: zlib reports a buffer error when it can make no progress.
    if (rc != Z_OK && rc != Z_STREAM_END) return fail(std::string("the package is not a valid gzip file"));
    out.append(buf, sizeof buf - z.avail_out);
    // Checked after each append, so out passes the limit by at most one 64 KiB buffer.
    if (out.size() > max_out) return fail(std::string("the package unpacks to more than the allowed size"));
    // The input is used up and zlib still left room in the buffer, so the stream lacks its end. A
    // full buffer may mean more output is pending, so that case goes round again.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) return fail(std::string("the package is cut short"));
  }
  return out;
}

// A NUL- or space-terminated octal field, or a base-256 number (GNU's form for large sizes).
bool octal_field(std::string_view f, uint64_t& out) {
  if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80)) {
    out = 0;
    for (size_t i = 1; i < f.size(); ++i) {
      // Another shift would push set bits out of the 64, so the number is refused.
      if (out >> 56) return false;
      out = out << 8 | static_cast<unsigned char>(f[i]);
    }
    return true;
  }
  while (!f.empty() && f.front() == ' ') f.remove_prefix(1);
  // The explicit length keeps the NUL in the set of terminators. A field without a terminator is
  // taken whole.
  size_t end = f.find_first_of(std::string_view("\0 ", 2));
  f = f.substr(0, end);
  if (f.empty()) return false;
  auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), out, 8);
  return ec == std::errc() && p == f.data() + f.size();
}

std::string_view c_string(std::string_view f) { return f.substr(0, f.find('\0')); }

bool all_zero(std::string_view block) { return block.find_first_not_of('\0') == std::string_view::npos; }

// The "path" record of a pax extended header, if it has one.
std::string pax_path(std::string_view records) {
  std::string path;
  while (!records.empty()) {
    size_t sp = records.find(' ');
    uint64_t len = 0;
    if (sp == std::string_view::npos ||
        std::from_chars(records.data(), records.data() + sp, len).ec != std::errc() || len <= sp ||
        len > records.size())
      break;
    // For "15 path=orvane\n" the length counts the whole record: sp is 2, so 15 - 2 - 2 = 11
    // characters from offset 3 give "path=orvane".
    std::string_view rec = records.substr(sp + 1, len - sp - 2);  // without the closing newline
    if (rec.starts_with("path=")) path = rec.substr(5);
    records.remove_prefix(len);
  }
  return path;
}

std::string_view without_dot_slash(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  return name;
}

}  // namespace

Result<std::string, std::string> extract_package_member(std::string_view tar_gz, std::string_view member,
                                                        size_t max_unpacked) {
  auto tar = gunzip(tar_gz, max_unpacked);
  if (!tar) return fail(std::move(tar).error());
  std::string_view t = *tar;
  std::string long_name;  // from a GNU long-name or pax record, for the next entry
  size_t pos = 0;
  while (pos + BLOCK <= t.size()) {
    std::string_view h = t.substr(pos, BLOCK);
    if (all_zero(h)) break;
    uint64_t size = 0, sum = 0;
    if (!octal_field(h.substr(124, 12), size) || !octal_field(h.substr(148, 8), sum))
      return fail(std::string("the package is not a valid tar archive"));
    unsigned computed = 0;
    // The sum covers the whole header, with the checksum's own eight bytes counted as spaces.
    for (size_t i = 0; i < BLOCK; ++i)
      computed += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    if (computed != sum) return fail(std::string("the package is not a valid tar archive"));
    size_t data = pos + BLOCK;
    // Comparing with what is left avoids an overflow in data + size; the loop condition keeps the
    // subtraction from wrapping.
    if (size > t.size() - data) return fail(std::string("the package's archive is cut short"));
    std::string_view body = t.substr(data, size);
    char type = h[156];

    std::string name;
    if (!long_name.empty()) {
      name = std::move(long_name);
      // A moved-from string has no guaranteed content; cleared, the long name serves one entry
      // only.
      long_name.clear();
    } else {
      name = c_string(h.substr(0, 100));
      if (h.substr(257, 5) == "ustar") {
        std::string prefix(c_string(h.substr(345, 155)));
        if (!prefix.empty()) name = prefix + "/" + name;
      }
    }

    if (type == 'L') {
      long_name = c_string(body);
    } else if (type == 'x') {
      long_name = pax_path(body);
    } else if (without_dot_slash(name) == member) {
      // Both '0' and the older NUL mark a regular file.
      if (type != '0' && type != '\0')
        return fail("the package's " + std::string(member) + " is not a regular file");
      if (body.empty()) return fail("the package's " + std::string(member) + " is empty");
      return std::string(body);
    }
    // Bodies are padded to whole blocks: a size of 3004 moves on by 6 * 512 = 3072, a size of 0 by
    // nothing.
    pos = data + (size + BLOCK - 1) / BLOCK * BLOCK;
  }
  return fail("the package holds no " + std::string(member));
}

}  // namespace orvane
