#pragma once

// The `source` argument of Zerlo.create and Zerlo.open, and the option texts.

#include <Python.h>

#include <filesystem>
#include <string>
#include <variant>

#include "zerlo/config.hpp"
#include "zerlo/store.hpp"

namespace zerlo::python {

// An obstore store handle turned into an object-store client, or a local path.
using ZerloSource = std::variant<store::ObjectStoreRef, std::filesystem::path>;

// Tries the object-store adaptor first, then os.fspath: a path given as str is converted
// with the filesystem encoding (so a NUL inside it raises ValueError); bytes paths and every
// other object raise TypeError "failed to extract enum ZerloSource ('ObjectStore | Path')"
// followed by one "- variant {} ({}): {}" line per variant saying why it refused. Only a
// TypeError is a variant's refusal: any other exception raised while trying one (by the
// object's __fspath__, say) propagates unchanged.
ZerloSource to_source(PyObject* value);

// Option texts, compared after lowering ASCII letters (nothing is trimmed); anything else
// raises ValueError naming the quoted lowered text and the accepted spellings.
Codec parse_codec(const std::string& text);
MetaFormat parse_meta_format(const std::string& text);
TypeMismatchPolicy parse_type_mismatch_policy(const std::string& text);

}  // namespace zerlo::python
