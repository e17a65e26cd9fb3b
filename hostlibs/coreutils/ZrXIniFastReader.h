// The quick road of the tree reader.
#pragma once

#include "ZrXIniTree.h"

#include <string_view>

// Reads a tree document in one pass, straight into the tree, when it keeps to
// the plain form that WriteZrXIniTree gives: the declaration, elements and
// attributes in double quotes separated by blanks, tabs and line feeds, the
// five named and the numeric character references. For anything else (a
// byte-order mark, comments, CDATA, a carriage return, single quotes, an
// entry with content, and every error) it gives an empty handle, and the
// caller reads the bytes with the full XML parser, which gives the same tree
// for every document that this reads and the error texts for the rest.
//
// `bytes` must hold no NUL byte, be valid UTF-8 and name no character
// reference outside Unicode; the reader checks that before either road.
TZrXIniTreeHandle ZrFastParseXIniTree(std::string_view bytes);
