#include "mail/BodyParts.h"

#include "mail/HtmlText.h"

namespace larkpost {

int AddMultipart(TLpMessageParts& parts, const std::string& subtype, int parent) {
    // A text part without lines: the writer takes any part of a multipart type for a container
    // and writes only its boundary and Content-Type.
    TLpText& container = parts.Add<TLpText>();
    container.SetContentType("multipart/" + subtype);
    container.SetParentPart(parent);
    return parts.Count() - 1;
}

TLpText& AddHtmlAlternatives(TLpMessageParts& parts, const std::vector<std::string>& htmlLines,
                             int parent) {
    TLpText& text = parts.Add<TLpText>(HtmlToTextLines(htmlLines));
    text.SetContentType("text/plain; charset=UTF-8");
    text.SetParentPart(parent);
    TLpText& html = parts.Add<TLpText>(htmlLines);
    html.SetContentType("text/html; charset=UTF-8");
    html.SetParentPart(parent);
    return html;
}

}  // namespace larkpost
