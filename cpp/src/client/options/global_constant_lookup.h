// Configuration constants by name: overrides from text (the registry service sends name and
// value pairs when the client registers) and the default of a named constant.
//
// Thread-safety: the registry does not change once the library is loaded, so the walk needs no
// lock; the constants swap their values safely while other threads read them.

#ifndef NORVANE_OPTIONS_GLOBAL_CONSTANT_LOOKUP_H_
#define NORVANE_OPTIONS_GLOBAL_CONSTANT_LOOKUP_H_

#include <string>

namespace norvane {

class GlobalConstantInterface;

// The constant named exactly `name` (byte-wise, case-sensitive), or null.
GlobalConstantInterface* FindGlobalConstant(const std::string& name);

// Sets the constant named exactly `name` from `text`. False when no constant has that name, or
// when `text` is no valid value of its type or lies outside its range (the value then stays).
bool SetGlobalConstantFromString(const std::string& name, const std::string& text);

// The default, as text, of the constant named `name`.
// REQUIRES: such a constant is registered (fatal otherwise).
std::string GetGlobalConstantDefaultValue(const std::string& name);

}  // namespace norvane

#endif  // NORVANE_OPTIONS_GLOBAL_CONSTANT_LOOKUP_H_
