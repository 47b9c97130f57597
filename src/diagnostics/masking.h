#pragma once
// How the dump hides secrets: the one masking form, the token-like word rule, the
// credential shapes found wherever they stand, and the redaction of free text (profile
// lines, configuration lines, setting values) and of proxy and other URLs that may carry a
// user name and password.
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace orvane {

inline constexpr size_t MASK_SHORT_MAX = 11;   // up to this many characters: "***"
inline constexpr size_t MASK_HEAD_MIN = 24;    // from this many on, the first six are shown too
inline constexpr size_t MASK_HEAD_CHARS = 6;
inline constexpr size_t MASK_TAIL_CHARS = 4;
inline constexpr std::string_view MASK_SHORT = "***";
inline constexpr std::string_view MASK_ELLIPSIS = "\u2026";
inline constexpr size_t TOKEN_WORD_MIN_BYTES = 20;

// Credentials told by their look, wherever they stand (mask_credential_shapes). Runs are
// taken of ASCII letters, digits, "_", "-" and "+" (with a base64 "=" padding at the end);
// "/", ".", ":" and the rest end a run, so a path, a host or a version number is judged
// piece by piece, and its pieces are short. Percent-escapes are undone before judging
// ("%2B" is "+"), so a URL-encoded value (a "sig=" query value) is judged as it decodes.
// - A known key prefix (KEY_PREFIXES, compared as written; the first three without case)
//   and at least 12 more characters, with a digit among them or read as one run (a part
//   between "-" and "_" of at least 12): "hf_" and 34 letters, "sk-proj-...", not
//   "sk-learn-something". A prefix holding "." ("SG.") goes on over "."-joined parts.
// - A JSON Web Token: "eyJ" (the base64 of '{"') and at least 16 characters in all, its
//   "."-joined parts included.
// - A random-looking run (below), also judged whole across "/" (standard base64 holds "/"
//   as well as "+"), unless two of its "/"-parts are words a path is made of (four or more
//   lower-case letters, "-" and "_", or a capitalised word of five or more) or a part starts
//   with a prefix above; and across "." (a dotted token: a JWT with another header, a signed
//   cookie, "a8Kq2.Zx7Lm.P4vN9"), masked as one run: three or more parts of at least 6
//   characters each, or parts of 3 or more that read as base64 text (letters of both cases,
//   a digit and more letters than digits, lower-case runs shorter than 3 on average),
//   unless two of the parts are lower-case words or the last is one of up to 4 letters, as
//   in a host's or a file's name ("d1a2b3c4.cloudfront.net", "WebViewGtk3.cpp").
// - A random-looking run: at least 20 characters; not only hex digits and "-" (a commit, a
//   hash, a uuid stays); a part between "-", "_", "/" or "." of at least 12 characters (a
//   model name, a path or a date of short parts stays); letters and at least one digit; at
//   least 5 changes between a letter and a digit, from a lower-case to an upper-case letter
//   or from an upper-case letter to a single lower-case one, and at least one for every 4
//   letters and digits (a word with a number or a CamelCase name changes rarely, a random
//   token every second character or so); not
//   CamelCase (nine capitals in ten start a lower-case run, and those runs are three letters
//   long on average); at least 3 bits of Shannon entropy per character (no long repetition).
// The prefixes: those that vendors give their keys and secret scanners look for.
inline constexpr std::array<std::string_view, 46> KEY_PREFIXES = {
    "sk-", "sk_", "xoxp-",                                                    // any case
    "hf_", "api_org_", "rk_live_", "rk_test_", "pk_live_", "pk_test_", "whsec_",  // Hugging Face, Stripe
    "ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_",                    // GitHub
    "glpat-", "gldt-", "glrt-", "glptt-", "glsa_",                            // GitLab, Grafana
    "xoxb-", "xoxa-", "xoxr-", "xoxs-", "xoxe-", "xapp-",                     // Slack
    "npm_", "pypi-", "AKIA", "ASIA", "AIza", "ya29.", "SG.",                  // registries, AWS, Google, SendGrid
    "dop_v1_", "doo_v1_", "dor_v1_", "shpat_", "shpss_", "shpca_", "shppa_",  // DigitalOcean, Shopify
    "sq0atp-", "sq0csp-", "gsk_", "xai-", "pplx-"};                           // Square, model vendors
inline constexpr size_t KEY_PREFIXES_ANY_CASE = 3;
inline constexpr size_t KEY_PREFIX_TAIL_MIN = 12;
inline constexpr size_t DOTTED_TOKEN_MIN_PARTS = 3;
inline constexpr size_t DOTTED_TOKEN_MIN_PART = 6;
inline constexpr size_t DOTTED_TOKEN_SHORT_PART = 3;
inline constexpr size_t DOTTED_NAME_LAST_PART_MAX = 4;
inline constexpr size_t DOTTED_WORD_RUN_MIN = 3;
inline constexpr std::string_view JWT_PREFIX = "eyJ";
inline constexpr size_t JWT_MIN_CHARS = 16;
inline constexpr size_t RANDOM_TOKEN_MIN_CHARS = 20;
inline constexpr size_t RANDOM_TOKEN_MIN_PART = 12;
inline constexpr size_t RANDOM_TOKEN_MIN_CHANGES = 5;
inline constexpr size_t RANDOM_TOKEN_CHARS_PER_CHANGE = 4;
inline constexpr size_t RANDOM_HEX_CHARS_PER_CHANGE = 6;  // hex judged in an env value
inline constexpr double RANDOM_TOKEN_MIN_ENTROPY = 3.0;
// A held key shorter than this is not looked for in free text: it could not be told from an
// ordinary word, and masking every such word would show what the key is.
inline constexpr size_t HELD_SECRET_MIN_BYTES = 8;
// A piece of a held key cut by a line continuation is masked from this many characters on:
// a shorter piece shows no more than the last four that the mask itself shows.
inline constexpr size_t HELD_PIECE_MIN_CHARS = MASK_TAIL_CHARS + 1;

// Characters are Unicode scalar values. Up to 11: "***"; 12 to 23: "…" and the last four;
// from 24: the first six, "…" and the last four. A short secret never shows more than
// its last four characters.
std::string mask_secret(std::string_view value);

// At least 20 bytes, not only hex digits and "-" (a commit or a uuid is no token), and a
// well-known token prefix or at least 20 ASCII letters and digits with a digit and a letter
// among them. The word rule of scanned script lines; it takes a path with a number too.
bool is_token_like_word(std::string_view word);

// A name under which a value is a secret: holds TOKEN, KEY, SECRET, PASS, CREDENTIAL or AUTH
// (ASCII letters compared without case), "env_key" (which names a variable) excepted.
bool is_secret_name(std::string_view name);

// A name that holds "PROXY" (ASCII letters compared without case).
bool is_proxy_name(std::string_view name);

// A name under which a value is a hash: holds COMMIT, REVISION, DIGEST, HASH or CHECKSUM, or
// has REV, MD5, SHA or SHA and a number as a part between "_", "-" or "." (ASCII letters
// compared without case): GIT_COMMIT, IMAGE_SHA256.
bool is_hash_name(std::string_view name);

// A proxy value with everything up to its last "@" replaced: "{scheme}://***@{rest}", or
// "***@{rest}" without a scheme (curl takes user:pass@host:3128 as it is). A value without
// "@" is returned unchanged.
std::string redact_proxy_url(std::string_view value);

// The text with every run that looks like a credential (the rule above) masked.
std::string mask_credential_shapes(std::string_view text);

// The text with every occurrence of a held secret (a key the application stores) masked,
// then mask_credential_shapes. A key is looked for in every form that a tool or a person
// puts into a text file and that a reader can undo without a secret:
// - as it is, or split by white space ("sk-a bcd1 ef23", tabs);
// - with escapes undone, and an escape's result read again with what follows, to any depth:
//   percent-encoding ("%41", "%2541", "%252541"), JSON's "\uXXXX" and "\u{X…}", "\UXXXXXXXX",
//   the shell's "\xXX", "\NNN", "\n", "\t", "\r" and "\c" (a character escaped for no
//   reason), HTML's "&#NNN;", "&#xXX;" and the named entities of ASCII punctuation ("&amp;",
//   "&hyphen;"); so "%5Cx41" and "&amp;#65;" are "A" as well;
// - in hex, in any case: digits alone ("xxd -p"), "0x" before the whole or before each byte,
//   bytes separated by ":", "-", " ", ",", ";", a tab or ", " ("73:6b", "0x73, 0x6b");
//   the groups that hold the key are masked, with their "0x";
// - across a line continuation (a backslash, the line end and the next line's indentation),
//   where the key is split in one text; a line that ends in the key's start before a
//   backslash, and a word that is the key's end, are masked too, for the dump takes the two
//   lines apart (HELD_PIECE_MIN_CHARS);
// - in base64 and base64url (3 alignments) and base32 (RFC 4648, any case, 5 alignments),
//   padded or not, alone or after a prefix such as "name:" (HTTP Basic, a config's
//   "user:key" blob, a JSON text): each alignment of the key in the groups gives characters
//   that depend on the key alone, and the whole run that holds them is masked, up to white
//   space. The escapes above are undone first ("%2B", "%3D").
std::string mask_held_secrets(std::string_view text, std::span<const std::string> held);

// Free text with its secrets masked: credential-shaped runs (token-like words as well when
// `urls_as_words`, the scanned script lines), the value after a secret-marked
// name ("NAME=value", "NAME = \"value\"", "Name: value", "\"NAME\": value", "\"NAME\" = value",
// fish's "set -gx NAME value"; a scheme word that starts it, or a lone true or false, stays),
// the word after "Bearer", "Basic" or "token" (glued too: "Authorization:Bearer x"), the
// password of "-u user:password" (also user:'pw', "user":"pw" and ["-u", "user:pw"]), the
// value after a secret option in an array (["--api-key", "x"]) and the user information of
// URLs. The value under a secret name is a whole quoted run (TOML's
// multi-line quotes, backticks and \"...\" inside a quoted text included), array, table or
// "$(...)".
std::string redact_text(std::string_view text, bool urls_as_words = false);

// A value of settings.json's env object under `name`: redact_text, where a random-looking run
// of hex digits is masked as well (a key under a name that marks nothing, "AZURE_OPENAI"),
// unless the name says it is a hash (is_hash_name) or a digest's label stands before it
// ("sha256:", "md5=").
std::string redact_env_value(std::string_view name, std::string_view value);

// A profile line with every token-like word (URLs included) and every assigned secret masked.
std::string mask_profile_line(std::string_view line);

// A URL-ish value (a base URL, a home folder) with URL user information and secret query
// values masked; a value without "://" is returned unchanged.
std::string redact_url_value(std::string_view value);

}  // namespace orvane
