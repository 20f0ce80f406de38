// The front end's extension module, trivex_eval._native: each unit of
// src/native registers its functions through one of these calls, so the
// module definition stays a list of them.
#ifndef TRIVEX_EVAL_NATIVE_NATIVE_H_
#define TRIVEX_EVAL_NATIVE_NATIVE_H_

#include <pybind11/pybind11.h>

namespace coco_eval::native {

// Box IoU of (detection, ground truth) pairs, one matrix or many groups.
void RegisterBoxIou(pybind11::module_& m);
// The evaluation of columns: precision, recall and score tables.
void RegisterColumnar(pybind11::module_& m);
// The evaluation's matches, detection by detection.
void RegisterMatches(pybind11::module_& m);
// The COCO analysis: strict, supercategory and class confusions forgiven.
void RegisterAnalysis(pybind11::module_& m);
// The confusion matrix over categories and background.
void RegisterConfusion(pybind11::module_& m);
// Reads a box results file into columns, without a Python object per entry.
void RegisterResultsJson(pybind11::module_& m);

// Masks: run-length encoding, polygons, merges, areas, boxes and mask IoU.
void RegisterMask(pybind11::module_& m);

// Object keypoint similarity of (detection, ground truth) pairs of many groups.
void RegisterOks(pybind11::module_& m);

// The error kind of every detection of per-image IoU blocks.
void RegisterErrors(pybind11::module_& m);
// The per-image layout of detections and ground truths that analyses read.
void RegisterErrorLayout(pybind11::module_& m);
// The APs of an error breakdown and of each fix, per category.
void RegisterErrorAps(pybind11::module_& m);

// Column extraction of annotation dicts for the loader.
void RegisterColumns(pybind11::module_& m);

// The allocator's settings for a process that runs the command line.
void RegisterProcess(pybind11::module_& m);

// The LVIS federated selection of ground truths and detections.
void RegisterFederated(pybind11::module_& m);

}  // namespace coco_eval::native

#endif  // TRIVEX_EVAL_NATIVE_NATIVE_H_
