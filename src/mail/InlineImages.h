// Pictures an HTML body takes from local files, sent along as inline parts (RFC 2387): an
// <img src="..."> that names an existing file, by path or file: URL, gets a Content-ID and its
// reference becomes "cid:<id>" (RFC 2392); every other reference stays as written.
#pragma once

#include <string>
#include <vector>

#include "mail/MessagePart.h"

namespace larkpost {

struct TLpInlineImage {
    std::string Path;       // the file, as found
    std::string ContentID;  // without angle brackets: "img1.<unique>@<domain>"
};

// Rewrites the references in htmlLines and returns one entry per file, in the order first named
// (a file named twice is sent once). Relative paths are taken from the current directory. The
// ids end in "@" + idDomain.
std::vector<TLpInlineImage> InlineLocalImages(std::vector<std::string>& htmlLines,
                                              const std::string& idDomain);

// Adds an inline part for each image under the part at index `parent`, with its media type
// from the file name, its Content-ID and its file name.
void AddInlineImages(TLpMessageParts& parts, const std::vector<TLpInlineImage>& images,
                     int parent);

}  // namespace larkpost
