#include "mail/AddressDomain.h"

#include <idn2.h>

#include <cstring>
#include <vector>

#include "mail/Message.h"

namespace larkpost {
namespace {

bool IsAscii(const std::string& text) {
    for (const unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

// RFC 5322 3.2.3.
bool IsAtext(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

// RFC 5322 3.4.1: printable ASCII but "[", "]" and "\".
bool IsDtext(unsigned char c) {
    return (c >= 33 && c <= 90) || (c >= 94 && c <= 126);
}

}  // namespace

bool ToAsciiDomain(const std::string& domain, std::string& ascii) {
    if (IsAscii(domain)) {
        ascii = domain;
        return true;
    }
    // A NUL would cut the text short and a shorter domain would be converted.
    if (domain.find('\0') != std::string::npos) return false;
    // As for host names: IDNA2008 with the UTS #46 mapping first ("ß" stays "ß"), the older
    // rules only for names that the newer refuse. UTF-8 in, whatever the locale.
    char* converted = nullptr;
    int rc = idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc == IDN2_DISALLOWED)
        rc = idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NFC_INPUT | IDN2_TRANSITIONAL);
    if (rc != IDN2_OK || converted == nullptr) {
        idn2_free(converted);
        return false;
    }
    ascii = converted;
    idn2_free(converted);
    // libidn2 lets an empty label through ("bü..example"); no server delivers there.
    return IsDotAtomDomain(ascii);
}

bool IsDotAtomDomain(const std::string& domain) {
    if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') {
        for (size_t i = 1; i + 1 < domain.size(); ++i)
            if (!IsDtext(static_cast<unsigned char>(domain[i]))) return false;
        return true;
    }
    if (domain.empty() || domain.front() == '.' || domain.back() == '.') return false;
    for (size_t i = 0; i < domain.size(); ++i) {
        const auto c = static_cast<unsigned char>(domain[i]);
        if (c == '.' ? domain[i - 1] == '.' : !IsAtext(c)) return false;
    }
    return true;
}

std::string AddressWithAsciiDomain(const std::string& address) {
    const size_t at = address.rfind('@');
    if (at == std::string::npos) return address;
    const std::string domain = address.substr(at + 1);
    std::string ascii;
    if (!ToAsciiDomain(domain, ascii))
        throw ELpInvalidAddressDomain("The address " + address + " has a domain (" + domain +
                                      ") with no valid international (IDNA) form.");
    return address.substr(0, at + 1) + ascii;
}

bool HasNonAsciiLocalPart(const std::string& address) {
    const size_t at = address.rfind('@');
    return !IsAscii(at == std::string::npos ? address : address.substr(0, at));
}

namespace {

// The header addresses in the order they are written, then the envelope-only Bcc.
std::vector<TLpEMailAddressItem*> AddressesOf(TLpMessage& message, bool withBcc) {
    std::vector<TLpEMailAddressItem*> items;
    const auto add = [&](TLpEMailAddressList& list) {
        for (size_t i = 0; i < list.Count(); ++i) items.push_back(&list.Items(i));
    };
    add(message.FromList());
    items.push_back(&message.Sender());
    add(message.Recipients());
    add(message.CCList());
    add(message.ReplyTo());
    items.push_back(&message.ReceiptRecipient());
    if (withBcc) add(message.BccList());
    return items;
}

}  // namespace

void UseAsciiDomains(TLpMessage& message) {
    for (TLpEMailAddressItem* item : AddressesOf(message, true))
        item->SetAddress(AddressWithAsciiDomain(item->Address()));
}

std::string FirstHeaderAddressNeedingSmtpUtf8(TLpMessage& message) {
    for (TLpEMailAddressItem* item : AddressesOf(message, false))
        if (HasNonAsciiLocalPart(item->Address())) return item->Address();
    return {};
}

}  // namespace larkpost
