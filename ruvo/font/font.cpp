/*
 * Maps Style and Weight values to their names; a value that matches no enumerator falls out of the
 * switch and stops the program.
 */
#include "ruvo/font/font.h"

#include "ruvo/internal/fatal/fatal.h"

namespace ruvo::font {

std::string String(Style s) {
  switch (s) {
    case Regular:
      return "Regular";
    case Italic:
      return "Italic";
  }
  internal::fatal::Fatal("invalid Style");
}

std::string String(Weight w) {
  switch (w) {
    case Thin:
      return "Thin";
    case ExtraLight:
      return "ExtraLight";
    case Light:
      return "Light";
    case Normal:
      return "Normal";
    case Medium:
      return "Medium";
    case SemiBold:
      return "SemiBold";
    case Bold:
      return "Bold";
    case ExtraBold:
      return "ExtraBold";
    case Black:
      return "Black";
  }
  // Weights between the named steps, such as 50, also end here; nothing is rounded to a neighbour.
  internal::fatal::Fatal("invalid Weight");
}

}  // namespace ruvo::font
