// Member accounts: addresses, password rules and hashes, the account files.
#include "registry/accounts.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/atomic_write.h"
#include "common/settings.h"
#include "common/whole_file.h"

namespace gr {
namespace {

constexpr size_t kAccountFileCap = 4096;

// Passwords people choose first; each of at least kMinPasswordChars
// characters, since shorter ones are refused anyway.
const char* const kCommonPasswords[] = {
    "1234567890",   "12345678910", "0123456789",   "1111111111",    "0000000000",   "1234554321",
    "9876543210",   "qwertyuiop",  "1q2w3e4r5t",   "1qaz2wsx3edc",  "qwerty1234",   "qwerty12345",
    "password12",   "password123", "password1234", "passw0rd12",    "iloveyou12",   "abcdefghij",
    "abc1234567",   "asdfghjkl1",  "zxcvbnm123",   "1234qwerty",    "qwertyqwerty", "aaaaaaaaaa",
    "letmein123",   "welcome123",  "admin12345",   "administrator", "football12",   "sunshine12",
    "princess12",   "monkey1234",  "dragon1234",   "master1234",    "йцукенгшщз",   "пароль1234",
    "парольпароль", "1234567890q", "q1w2e3r4t5",   "a1b2c3d4e5",
};

// Counts every byte except UTF-8 continuation bytes (binary 10xxxxxx), so a Cyrillic letter is one
// character: "пароль1234" is 16 bytes but 10 characters.
int utf8Chars(std::string_view s) {
    int n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// Lower case of ASCII and of the Cyrillic letters А-Я (UTF-8 D0 90 - D0 AF)
// and Ё, for comparing with the list.
std::string foldCase(std::string_view s) {
    // Changes bytes in place, which works because each letter handled here has a lower-case form
    // of the same length.
    std::string out(s);
    for (size_t i = 0; i < out.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        if (c >= 'A' && c <= 'Z') {
            out[i] = static_cast<char>(c + 32);
        } else if (c == 0xD0 && i + 1 < out.size()) {
            unsigned char d = static_cast<unsigned char>(out[i + 1]);
            if (d >= 0x90 && d <= 0x9F) {
                // А to П keep their lead byte: А is D0 90 and а is D0 B0.
                out[i + 1] = static_cast<char>(d + 0x20);
            } else if (d >= 0xA0 && d <= 0xAF) {
                // From Р on the lower-case letters lie under the next lead byte: Р is D0 A0 and р
                // is D1 80.
                out[i] = static_cast<char>(0xD1);
                out[i + 1] = static_cast<char>(d - 0x20);
            } else if (d == 0x81) {
                out[i] = static_cast<char>(0xD1);
                out[i + 1] = static_cast<char>(0x91);
            }
            // Steps over the second byte of the pair, changed or not, so that it is not taken for
            // the start of another character.
            ++i;
        }
    }
    return out;
}

bool startSodium() {
    // The static runs sodium_init once and keeps its result, so a failure lasts for the life of
    // the process. A return of 1 means it was initialised already, hence the test for >= 0.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// A hash that no password matches, made once: checked against when an
// account is missing so the answer takes as long as for a wrong password.
const std::string& decoyHash() {
    // Stays empty when hashing fails, so the next call tries again; once made, it is reused.
    static std::string hash;
    if (hash.empty()) {
        std::string why;
        // The password behind the decoy is 16 random bytes that are not kept anywhere.
        unsigned char seed[16];
        randombytes_buf(seed, sizeof seed);
        if (!hashPassword(std::string_view(reinterpret_cast<char*>(seed), sizeof seed), &hash,
                          &why))
            hash.clear();
    }
    return hash;
}

}  // namespace

std::string normaliseEmail(std::string_view email) {
    size_t b = 0, e = email.size();
    while (b < e && (email[b] == ' ' || email[b] == '\t')) ++b;
    while (e > b && (email[e - 1] == ' ' || email[e - 1] == '\t')) --e;
    std::string out(email.substr(b, e - b));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

bool plausibleEmail(std::string_view email) {
    if (email.empty() || email.size() > kMaxEmailBytes) return false;
    const size_t at = email.find('@');
    if (at == std::string_view::npos || at == 0 ||
        email.find('@', at + 1) != std::string_view::npos)
        return false;
    const std::string_view domain = email.substr(at + 1);
    const size_t dot = domain.find('.');
    // The order matters: for "a@" the domain is empty, find returns npos and back() is not
    // reached, which would be undefined on an empty view. "a@.ru" and "a@b." are refused as well.
    if (dot == std::string_view::npos || dot == 0 || domain.back() == '.') return false;
    // Control characters are refused before strchr is asked, which would otherwise find a zero
    // byte as the end of its list. Without line breaks an address also cannot add a line to the
    // account file.
    for (unsigned char c : email)
        if (c <= ' ' || c >= 0x7F || strchr("\"<>(),;:\\[]", c)) return false;
    return true;
}

// Returns the message for the user, or an empty string when the password is acceptable. The size
// limit comes first, so the other checks handle only short input.
std::string passwordProblem(std::string_view password, std::string_view email) {
    if (password.size() > kMaxPasswordBytes) return "Пароль слишком длинный.";
    if (utf8Chars(password) < kMinPasswordChars) return "Пароль должен быть не короче 10 знаков.";
    // The list is in lower case, so "Password123" is caught as "password123". Only this comparison
    // is folded; the password is hashed exactly as typed.
    const std::string folded = foldCase(password);
    for (const char* common : kCommonPasswords)
        if (folded == common) return "Этот пароль слишком распространён: выберите другой.";
    if (!email.empty() && folded == normaliseEmail(email))
        return "Пароль не должен совпадать с адресом.";
    return "";
}

bool hashPassword(std::string_view password, std::string* hash, std::string* why) {
    if (!startSodium()) return *why = "sodium_init failed", false;
    char out[crypto_pwhash_STRBYTES];
    // The result is a zero-terminated string that carries its own random salt and cost settings.
    // Hashing the same password twice gives different strings, so hashes must be checked with
    // crypto_pwhash_str_verify and not compared.
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        return *why = "crypto_pwhash_str failed (out of memory)", false;
    *hash = out;
    return true;
}

bool checkPassword(std::string_view password, const std::string& hash) {
    if (!startSodium()) return false;
    // An empty hash stands for a missing account. The verification still runs, against the decoy,
    // and its outcome is then discarded.
    const bool real = !hash.empty();
    const std::string& against = real ? hash : decoyHash();
    if (against.empty()) return false;
    const bool match =
        crypto_pwhash_str_verify(against.c_str(), password.data(), password.size()) == 0;
    return real && match;
}

// Makes the decoy ahead of time; otherwise the first check for a missing account would also pay
// for hashing it and take longer than the rest.
bool prepareDecoyHash() {
    return startSodium() && !decoyHash().empty();
}

std::string accountsDir() {
    return homePath("conf/accounts");
}

std::string hashedName(std::string_view text) {
    startSodium();
    // 16 bytes become 32 hex digits plus the terminating zero. The hash has no key, so a text
    // gives the same name in every process; changing the size or the function would leave existing
    // account files unfound.
    unsigned char digest[16];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), nullptr, 0);
    char hex[sizeof digest * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

// Hashes the address exactly as given, so it must be normalised already. The hex name also keeps
// characters such as a slash out of the path.
std::string accountKey(std::string_view email) {
    return hashedName(email);
}

// Every line, the last included, ends in a newline, since parseAccount takes a missing one as a
// sign of a cut file.
std::string formatAccount(const Account& a) {
    return "rating-account 1\nemail " + a.email + "\nrole " +
           (a.role == AccountRole::kOperator ? "operator" : "owner") + "\npassword " +
           a.passwordHash + "\ngeneration " + std::to_string(a.generation) + "\ncreated " +
           std::to_string(a.created) + "\n";
}

bool parseAccount(const std::string& text, Account* out, std::string* why) {
    // Filled aside and moved to *out only at the end, so a file that fails to parse leaves *out
    // untouched.
    Account a;
    bool version = false, email = false, role = false;
    size_t at = 0;
    int line = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) return *why = "the last line is cut short", false;
        const std::string l = text.substr(at, end - at);
        at = end + 1;
        ++line;
        // Splits at the first space only. Without a space the whole line is the key and the value
        // is empty; a blank line thus fails as an unknown field.
        const size_t space = l.find(' ');
        const std::string key = l.substr(0, space);
        const std::string value = space == std::string::npos ? "" : l.substr(space + 1);
        if (line == 1) {
            if (l != "rating-account 1") return *why = "not an account file of version 1", false;
            version = true;
        } else if (key == "email") {
            a.email = value;
            email = plausibleEmail(value);
        } else if (key == "role") {
            if (value != "owner" && value != "operator")
                return *why = "unknown role " + value, false;
            a.role = value == "operator" ? AccountRole::kOperator : AccountRole::kOwner;
            role = true;
        } else if (key == "password") {
            // May be empty or absent without an error here; checkPassword then refuses every
            // password for the account.
            a.passwordHash = value;
        } else if (key == "generation" || key == "created") {
            char* stop = nullptr;
            errno = 0;
            // strtoll reports overflow only through errno, so that is cleared first. "12x" fails
            // on *stop, "-1" on the sign, and an empty value needs its own test because *stop is
            // then zero too.
            const long long n = strtoll(value.c_str(), &stop, 10);
            if (value.empty() || *stop || errno || n < 0)
                return *why = "line " + std::to_string(line) + ": bad number", false;
            (key == "generation" ? a.generation : a.created) = n;
        } else {
            return *why = "line " + std::to_string(line) + ": unknown field " + key, false;
        }
    }
    // Catches an empty file, for which the loop does not run at all. The generation and creation
    // time are not required and keep the defaults of Account.
    if (!version || !email || !role) return *why = "the address or the role is missing", false;
    *out = std::move(a);
    return true;
}

AccountRead readAccount(const std::string& dir, std::string_view email, Account* out,
                        std::string* why) {
    const std::string normal = normaliseEmail(email);
    // An address that could not have an account is reported as missing without touching the disk.
    if (!plausibleEmail(normal)) return AccountRead::kMissing;
    const std::string path = dir + "/" + accountKey(normal);
    std::string text;
    bool missing = false;
    if (!readWholeFile(path, kAccountFileCap, &text, why, &missing))
        return missing ? AccountRead::kMissing : AccountRead::kFailed;
    if (!parseAccount(text, out, why)) return *why = path + ": " + *why, AccountRead::kFailed;
    // The file name is only a hash, so the address inside is compared too: a file copied or
    // renamed to another key is refused. *out is already filled by then and must not be used.
    if (out->email != normal) return *why = path + ": holds another address", AccountRead::kFailed;
    return AccountRead::kFound;
}

bool writeAccount(const std::string& dir, const Account& a, std::string* why) {
    // Makes the directory on first use, one level only: its parent must exist.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return *why = "cannot make " + dir + ": " + strerror(errno), false;
    const std::string text = formatAccount(a);
    const FilePiece piece{text.data(), text.size()};
    // Takes no lock itself; a caller that reads, changes and writes an account must hold
    // AccountLock across all three.
    return replaceFile(dir + "/" + accountKey(a.email), &piece, 1, why, 0600, true);
}

bool AccountLock::lock(const std::string& dir, std::string* why) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return *why = "cannot make " + dir + ": " + strerror(errno), false;
    // The lock file shares the directory with the accounts; its name cannot clash with one, as
    // those are 32 hex digits.
    return file_.lock(dir + "/lock", 0600, why);
}

}  // namespace gr
