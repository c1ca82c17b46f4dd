// Readers of the print job order.

#include "bx_player/print/order.hpp"

#include "core_wasm/base/reader.hpp"

namespace pr = bx_player::print;

// Describes each order struct to the reader as a table of keys, member pointers and, for 32-bit
// counts, the u32 reader; read_as then runs the generic read over such a table. The order of a
// tuple matters, since an array is read as the fields in order: margins of [1, 2, 3, 4] give top
// 1, right 2, bottom 3, left 4. A struct nested in another has its Spec first, because a
// specialization must be declared before anything instantiates it.
template <>
struct core_wasm::reader::Spec<pr::Margins> {
  using R = pr::Margins;
  static constexpr std::string_view name = "Margins";
  static constexpr auto fields = std::tuple{required("top", &R::top, u32), required("right", &R::right, u32),
                                            required("bottom", &R::bottom, u32), required("left", &R::left, u32)};
};

template <>
struct core_wasm::reader::Spec<pr::OrderPaper> {
  using R = pr::OrderPaper;
  static constexpr std::string_view name = "OrderPaper";
  // margins_um is the one entry not marked required; the struct's own default for it is zero on
  // all four sides.
  static constexpr auto fields = std::tuple{required("id", &R::id), required("w_um", &R::w_um, u32),
                                            required("h_um", &R::h_um, u32), field("margins_um", &R::margins_um)};
};

template <>
struct core_wasm::reader::Spec<pr::JobOptions> {
  using R = pr::JobOptions;
  static constexpr std::string_view name = "JobOptions";
  static constexpr auto fields = std::tuple{field("borderless", &R::borderless), field("color", &R::color),
                                            field("quality", &R::quality), field("media_type", &R::media_type),
                                            field("tray", &R::tray)};
};

template <>
struct core_wasm::reader::Spec<pr::Calibration> {
  using R = pr::Calibration;
  static constexpr std::string_view name = "Calibration";
  // The struct's defaults are neutral, offsets and bleed 0 and both scales 1. No range is set
  // here.
  static constexpr auto fields =
      std::tuple{field("offset_x_mm", &R::offset_x_mm), field("offset_y_mm", &R::offset_y_mm),
                 field("scale_x", &R::scale_x), field("scale_y", &R::scale_y), field("bleed_mm", &R::bleed_mm)};
};

template <>
struct core_wasm::reader::Spec<pr::JobOrder> {
  using R = pr::JobOrder;
  static constexpr std::string_view name = "JobOrder";
  // Must stay below the Specs of OrderPaper, JobOptions and Calibration, which it nests. kind is
  // read as any string and copies may be 0.
  static constexpr auto fields =
      std::tuple{required("id", &R::id),           required("kind", &R::kind),
                 required("printer_id", &R::printer_id), required("paper", &R::paper),
                 field("options", &R::options),    field("calibration", &R::calibration),
                 field("copies", &R::copies, u32), field("art_url", &R::art_url),
                 field("mark_url", &R::mark_url)};
};

namespace bx_player::print {

namespace {
template <class T>
core_wasm::Result<T> read_as(const Json& value) {
  // The read runs inside read_result, which hands its outcome back as a Result.
  return core_wasm::reader::read_result([&] { return core_wasm::reader::read<T>(value); });
}
}  // namespace

core_wasm::Result<JobOrder> read_job_order(const Json& value) { return read_as<JobOrder>(value); }
core_wasm::Result<OrderPaper> read_order_paper(const Json& value) { return read_as<OrderPaper>(value); }
core_wasm::Result<Margins> read_margins(const Json& value) { return read_as<Margins>(value); }
core_wasm::Result<JobOptions> read_job_options(const Json& value) { return read_as<JobOptions>(value); }
core_wasm::Result<Calibration> read_calibration(const Json& value) { return read_as<Calibration>(value); }

}  // namespace bx_player::print
