// How a title's pages are read. The service has no such field: the answer is inferred from the
// original language and the tags, unless the user chose one.
#pragma once

#include "comicfetch/comicfetch.hpp"
#include "service/model.hpp"

namespace comicfetch::service {

// The user's choice when there is one; else Japanese originals read right to left, Korean and
// Chinese ones tagged "Long Strip" or "Web Comic" are vertical strips, and the rest read left to
// right. Never automatic. Books (page order, spreads, layout) and ComicInfo.xml all ask here.
reading_direction reading_direction_of(const manga& m);

// The title as the service told it, with the user's choice of direction (automatic: inferred).
manga with_direction(manga m, reading_direction chosen);

}  // namespace comicfetch::service
