// The module definition: every function and class in registration order,
// the pickling glue of the two picklable classes, and get_compiler_version.
#include <array>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "casters.h"
#include "cocoeval.h"
#include "dataset.h"

namespace py = pybind11;

namespace coco_eval {

// Exposes the evaluation kernels and three classes to Python through pybind11. Arguments arrive
// converted by the binding library; the thin wrappers then bring them into the form the kernels
// take, turning dataset pointers into references and lists of record pointers into vectors of
// records, and pass the kernel's result straight back. Pickling takes two steps: ReduceEx screens
// the protocol and defers to Python's default, which finds the state functions that py::pickle
// registers. Each state writer and its reader must agree on the tuple's layout. No state is kept
// here between calls.
std::string get_compiler_version() {
  std::ostringstream version;
#if defined(__clang__)
  // Clang defines __GNUC__ as well, so it has to be tested before GCC; in the other order a Clang
  // build would report itself as GCC.
  version << "Clang " << __clang_major__ << "." << __clang_minor__;
#elif defined(__GNUC__)
  version << "GCC " << __GNUC__ << "." << __GNUC_MINOR__;
#elif defined(_MSC_VER)
  // _MSC_VER packs major and minor into one integer: 1938 gives 1938 / 100 = 19 and 1938 % 100 =
  // 38, printed as "MSVC 19.38".
  version << "MSVC " << _MSC_VER / 100 << "." << _MSC_VER % 100;
#else
  version << "Unknown 0.0";
#endif
  return version.str();
}

namespace {

using COCOeval::ImageEvaluation;
using COCOeval::InstanceAnnotation;
using COCOeval::LightweightDataset;
using COCOeval::MatchedPair;

// Protocols 0 and 1 would reach the binding library's base constructor, which
// cannot be called from pickle and ends the process; refuse them up front.
py::object ReduceEx(const py::object& self, int protocol) {
  if (protocol < 2) {
    throw py::type_error("cannot pickle '" +
                         py::str(py::type::handle_of(self).attr("__name__"))
                             .cast<std::string>() +
                         "' object with protocol " + std::to_string(protocol) +
                         "; use protocol 2 or higher");
  }
  // Calls the method of `object` itself, because looking it up on `self` would find this function
  // again and recurse without end. From protocol 2 on, that default uses the __getstate__ which
  // py::pickle defines.
  return py::module_::import("builtins")
      .attr("object")
      .attr("__reduce_ex__")(self, protocol);
}

// The reader takes these six entries by index, so their order here is the pickle format: a field
// added or moved must change in ImageEvaluationFromState too, along with its size check. Matched
// pairs become plain (detection id, ground truth id, iou) triples.
py::tuple ImageEvaluationState(const ImageEvaluation& evaluation) {
  py::list pairs;
  for (const MatchedPair& pair : evaluation.matched_pairs) {
    pairs.append(
        py::make_tuple(pair.detection_id, pair.ground_truth_id, pair.iou));
  }
  return py::make_tuple(
      evaluation.detection_matches, evaluation.ground_truth_matches,
      evaluation.detection_scores, evaluation.ground_truth_ignores,
      evaluation.detection_ignores, std::move(pairs));
}

// Inverse of ImageEvaluationState. A tuple of another length is refused before any entry is read,
// and an entry of the wrong type makes its cast throw, so a half-filled record is never returned.
ImageEvaluation ImageEvaluationFromState(const py::tuple& state) {
  if (state.size() != 6) {
    throw std::runtime_error("Invalid state for ImageEvaluation!");
  }
  ImageEvaluation evaluation;
  evaluation.detection_matches = state[0].cast<std::vector<int64_t>>();
  evaluation.ground_truth_matches = state[1].cast<std::vector<int64_t>>();
  evaluation.detection_scores = state[2].cast<std::vector<double>>();
  evaluation.ground_truth_ignores = state[3].cast<std::vector<bool>>();
  evaluation.detection_ignores = state[4].cast<std::vector<bool>>();
  const auto pairs =
      state[5].cast<std::vector<std::tuple<uint64_t, uint64_t, double>>>();
  evaluation.matched_pairs.reserve(pairs.size());
  for (const auto& pair : pairs) {
    evaluation.matched_pairs.push_back(
        {std::get<0>(pair), std::get<1>(pair), std::get<2>(pair)});
  }
  return evaluation;
}

// A None passes the binding library's type test for a class argument and is
// refused here, once all arguments are converted, with an empty message.
const LightweightDataset& Dereference(const LightweightDataset* dataset) {
  if (dataset == nullptr) throw std::runtime_error("");
  return *dataset;
}

// The list holds pointers to records, while the kernel is given a vector of records. Each one is
// therefore copied with all its vectors, and for the length of the call memory holds both sets.
py::dict AccumulateBinding(const py::object& params,
                           const COCOeval::EvaluationList& records) {
  std::vector<ImageEvaluation> evaluations;
  evaluations.reserve(records.records.size());
  for (const ImageEvaluation* record : records.records)
    evaluations.push_back(*record);
  return COCOeval::Accumulate(params, evaluations);
}

// The datasets are taken by pointer so that None gets as far as Dereference. With reference
// parameters the binding library would reject None itself, with a different error.
std::vector<ImageEvaluation> EvaluateImagesBinding(
    const std::vector<std::array<double, 2>>& area_ranges, int max_detections,
    const std::vector<double>& iou_thresholds,
    const COCOeval::ImageCategoryIous& image_category_ious,
    const LightweightDataset* gt_dataset, const LightweightDataset* dt_dataset,
    const std::vector<double>& image_ids,
    const std::vector<double>& category_ids, bool use_cats) {
  return COCOeval::EvaluateImages(area_ranges, max_detections, iou_thresholds,
                                  image_category_ious, Dereference(gt_dataset),
                                  Dereference(dt_dataset), image_ids,
                                  category_ids, use_cats);
}

// Returns only the final dict, so the per-image records need not become Python objects and be
// converted back, as they are when COCOevalEvaluateImages feeds COCOevalAccumulate.
py::dict EvaluateAccumulateBinding(
    const py::object& params,
    const COCOeval::ImageCategoryIous& image_category_ious,
    const LightweightDataset* gt_dataset, const LightweightDataset* dt_dataset,
    const std::vector<double>& image_ids,
    const std::vector<double>& category_ids, bool use_cats) {
  return COCOeval::EvaluateAccumulate(
      params, image_category_ious, Dereference(gt_dataset),
      Dereference(dt_dataset), image_ids, category_ids, use_cats);
}

// Starts from an empty dataset, so the result holds what load_tuple takes from the state and
// nothing else.
LightweightDataset DatasetFromState(const py::tuple& state) {
  LightweightDataset dataset;
  dataset.load_tuple(state);
  return dataset;
}

}  // namespace

// The name given here must equal the extension's file name without its suffix, since Python looks
// for an init function built from it. The functions may name classes registered further down,
// because pybind11 looks a class up when a call is made.
PYBIND11_MODULE(trivex_eval_api_cpp, m) {
  m.def("get_compiler_version", &get_compiler_version,
        "Returns the compiler version used for compilation.");
  m.def("COCOevalAccumulate", &AccumulateBinding,
        "Accumulates evaluation statistics.");
  m.def("COCOevalEvaluateImages", &EvaluateImagesBinding,
        "Evaluates images based on detections and ground truth.");
  m.def("COCOevalEvaluateAccumulate", &EvaluateAccumulateBinding,
        "Performs evaluation and accumulation in one step.");
  m.def("calc_auc", &COCOeval::calc_auc,
        "Calculates area under curve (AUC) for PR curve.");

  // Has no py::pickle pair, so ReduceEx serves only to turn protocols 0 and 1 into a TypeError.
  py::class_<InstanceAnnotation>(m, "InstanceAnnotation")
      .def(py::init<uint64_t, double, double, bool, bool, bool>())
      .def("__reduce_ex__", &ReduceEx);

  // Python's copy module asks for protocol 4, so copy and deepcopy of a record also pass through
  // ReduceEx and the two state functions.
  py::class_<ImageEvaluation>(m, "ImageEvaluation")
      .def(py::init<>())
      .def(py::pickle(&ImageEvaluationState, &ImageEvaluationFromState))
      .def("__reduce_ex__", &ReduceEx);

  py::class_<LightweightDataset>(m, "Dataset")
      .def(py::init<>())
      .def("append_ref", &LightweightDataset::append_ref)
      .def("append", &LightweightDataset::append)
      .def("clean", &LightweightDataset::clean)
      .def("get", &LightweightDataset::get)
      .def("get_instances", &LightweightDataset::get_instances)
      // A copy of the cached records: converting them makes Python objects,
      // and a finalizer run meanwhile may drop the cache entry.
      .def("get_cpp_annotations",
           [](const LightweightDataset& dataset, double img, double cat) {
             return std::vector<InstanceAnnotation>(
                 dataset.get_cpp_annotations(img, cat));
           })
      .def("clear_cache_entry", &LightweightDataset::clear_cache_entry)
      .def("get_cpp_instances", &LightweightDataset::get_cpp_instances)
      .def("__len__", &LightweightDataset::size)
      .def("make_tuple", &LightweightDataset::make_tuple)
      .def("load_tuple", &LightweightDataset::load_tuple)
      .def(py::pickle(
          [](const LightweightDataset& dataset) {
            // The pickled state is the same tuple that Python gets from make_tuple, so load_tuple
            // reads either one.
            return dataset.make_tuple();
          },
          &DatasetFromState))
      .def("__reduce_ex__", &ReduceEx);

  m.attr("__version__") = TRIVEX_EVAL_VERSION;
}

}  // namespace coco_eval
