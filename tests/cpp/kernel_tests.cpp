// Tests of the kernels that Python cannot reach directly: the worker
// runner's error rule, the two IoU row layouts, the matching cap, the
// classification of a record's detections and the curve written through
// both entry points, and the sparse passes over a grid's pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kernels.h"

namespace coco_eval::COCOeval {
namespace {

// Checks the kernels along the path of an evaluation: tasks spread over workers, one cell's
// detections matched into a record, the record's entries classified, and precision and recall
// tables built from records. Where two routes must agree, the tests run both on one input and
// compare them exactly, mostly with some values worked out by hand as well, so that a mistake
// common to both still shows. Small builders make the inputs. Per-threshold arrays in a record are
// threshold-major: with D detections, detection d at threshold t is entry t * D + d. This struct
// is the state each worker gets in the runner tests.
struct Seen {
  int tasks = 0;
  bool finished = false;
};

// Tasks 2 and 4 both throw, but the single worker gives up at 2, so neither 3 nor the second
// failing task is ever started.
TEST(RunTasksWithState, OneWorkerRunsTasksInOrderAndStopsAtTheFirstError) {
  // A plain vector is enough because one worker does all the pushes; with several workers these
  // would be a data race.
  std::vector<int64_t> ran;
  try {
    RunTasksWithState<Seen>(
        6, 1,
        [&](int64_t k, Seen*) {
          ran.push_back(k);
          if (k == 2 || k == 4)
            throw std::runtime_error("task " + std::to_string(k));
        },
        [](Seen*) {});
    // FAIL returns from the test at once, so the check of `ran` below is reached only after the
    // expected error was caught.
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "task 2");
  }
  EXPECT_EQ(ran, (std::vector<int64_t>{0, 1, 2}));
}

// There are many more tasks than workers, so a worker that starts late still finds a task to fail
// on even when the other seven have taken theirs.
TEST(RunTasksWithState, TheFirstWorkerInStartOrderThatFailedWins) {
  // Every task fails, so each worker runs exactly one; which task the first
  // worker took depends on the scheduler, but its error is the one reported.
  constexpr int64_t kTasks = 64;
  constexpr int64_t kWorkers = 8;
  // Slot k holds the state of the worker that took task k. The pointer serves as the worker's
  // identity; null means that nobody took the task.
  std::array<std::atomic<const Seen*>, kTasks> taken_by{};
  // Which worker takes which task changes from run to run, so one attempt could pass by luck; the
  // rule has to hold in all twenty.
  for (int attempt = 0; attempt < 20; ++attempt) {
    for (auto& slot : taken_by) slot = nullptr;
    std::string reported;
    try {
      RunTasksWithState<Seen>(
          kTasks, kWorkers,
          [&](int64_t k, Seen* state) {
            // Must come before the throw, since nothing after it runs and the task would look as
            // if nobody had taken it.
            taken_by[static_cast<size_t>(k)] = state;
            throw std::runtime_error(std::to_string(k));
          },
          [](Seen*) {});
    } catch (const std::runtime_error& error) {
      reported = error.what();
    }
    // States are one array in start order, so the lowest address is the
    // first worker.
    int64_t first_task = -1;
    // These pointers are only compared, never followed: the states need not exist any more once
    // the call has thrown.
    const Seen* first_state = nullptr;
    int64_t ran = 0;
    for (int64_t k = 0; k < kTasks; ++k) {
      const Seen* state = taken_by[static_cast<size_t>(k)];
      if (state == nullptr) continue;
      ++ran;
      if (first_state == nullptr || state < first_state) {
        first_state = state;
        first_task = k;
      }
    }
    // Eight of the 64 tasks ran. More would mean that a worker went on after its own error, fewer
    // that one worker's error kept another from starting its task.
    EXPECT_EQ(ran, kWorkers);
    EXPECT_EQ(reported, std::to_string(first_task));
  }
}

// 1000 is not a multiple of 7, so the workers cannot all get equal shares. The counters in `runs`
// are atomic because workers touch the vector concurrently, while the count in the state is a
// plain int because each state belongs to one worker.
TEST(RunTasksWithState, EveryTaskRunsOnceAndEveryWorkerFinishes) {
  std::vector<std::atomic<int>> runs(1000);
  const std::vector<Seen> states = RunTasksWithState<Seen>(
      1000, 7,
      [&](int64_t k, Seen* state) {
        ++runs[static_cast<size_t>(k)];
        ++state->tasks;
      },
      [](Seen* state) { state->finished = true; });
  // Stops the test here if the number of returned states is wrong: there must be one per worker,
  // even for a worker that found no task left.
  ASSERT_EQ(states.size(), 7u);
  int total = 0;
  for (const Seen& state : states) {
    EXPECT_TRUE(state.finished);
    total += state.tasks;
  }
  EXPECT_EQ(total, 1000);
  // The total alone would not notice one task run twice and another skipped, so each counter is
  // checked. The lambda takes a reference because an atomic cannot be copied.
  EXPECT_TRUE(std::all_of(runs.begin(), runs.end(),
                          [](const auto& n) { return n == 1; }));
}

// The default area of 100 lies inside the area ranges that start at 0, so a detection is out of
// range only where a test passes another area or range.
InstanceAnnotation Detection(uint64_t id, double score, double area = 100.0) {
  return InstanceAnnotation(id, score, area, false, false, false);
}

// Callers number ground truths from 1, because a 0 among a record's matches means that the
// detection has no match. Crowd and ignore are separate flags: a test that wants an ignored crowd
// sets both.
InstanceAnnotation GroundTruth(uint64_t id, double area = 100.0,
                               bool crowd = false, bool ignore = false) {
  return InstanceAnnotation(id, 0.0, area, crowd, ignore, false);
}

// Runs the same cell through both entry points. They differ in how overlaps are stored and in who
// sorts the ground truths, and neither may affect the record.
TEST(MatchCell, BlockRowsAndNestedRowsGiveTheSameRecord) {
  const std::vector<InstanceAnnotation> detections = {
      Detection(11, 0.9), Detection(12, 0.8), Detection(13, 0.7)};
  const std::vector<InstanceAnnotation> ground_truths = {
      GroundTruth(1), GroundTruth(2, 5000.0),
      GroundTruth(3, 100.0, true, true)};
  // One row per detection and one column per ground truth, in the order given above: row 1, column
  // 1 is the 0.7 between detection 12 and ground truth 2.
  const std::vector<std::vector<double>> nested = {
      {0.6, 0.2, 0.9}, {0.55, 0.7, 0.1}, {0.0, 0.0, 0.8}};
  // The same rows end to end. With a row length of 3, the overlap of detection d and ground truth
  // g is at 3 * d + g, so the 0.7 of row 1, column 1 is flat[4].
  std::vector<double> flat;
  for (const auto& row : nested)
    flat.insert(flat.end(), row.begin(), row.end());
  // The detections are already in descending score order, so rank and position are the same number
  // and a row means the same detection either way.
  const std::vector<uint64_t> order = {0, 1, 2};
  const std::vector<double> thresholds = {0.5, 0.75};
  const std::array<double, 2> range = {0.0, 1000.0};

  std::vector<uint64_t> gt_order;
  std::vector<bool> ignores;
  // MatchDetectionsToGroundTruth expects the sorted ground truth order and the ignore flags from
  // its caller. MatchCell gets only the range and works them out itself.
  SortInstancesByIgnore(range, ground_truths, &gt_order, &ignores);
  ImageEvaluation from_nested;
  MatchDetectionsToGroundTruth(detections, order, ground_truths, gt_order,
                               ignores, nested, thresholds, range,
                               &from_nested);
  MatchScratch scratch;
  ImageEvaluation from_block;
  MatchCell(detections.data(), order, ground_truths.data(),
            ground_truths.size(), BlockRows{flat.data(), 3}, thresholds, range,
            &scratch, &from_block);

  EXPECT_EQ(from_block.detection_matches, from_nested.detection_matches);
  EXPECT_EQ(from_block.ground_truth_matches, from_nested.ground_truth_matches);
  EXPECT_EQ(from_block.detection_ignores, from_nested.detection_ignores);
  EXPECT_EQ(from_block.ground_truth_ignores, from_nested.ground_truth_ignores);
  // At 0.5: 11 takes gt 1 (0.6; the crowd at 0.9 is ignored and comes
  // last), 12 takes gt 2 (outside the range, so ignored), 13 the crowd. At
  // 0.75 only the crowd is close enough, for 11 and 13.
  EXPECT_EQ(from_block.detection_matches,
            (std::vector<int64_t>{1, 2, 3, 3, 0, 3}));
  // At 0.75 detection 12 has no match, but its area of 100 lies in the range, so it stays
  // unignored and counts against precision. The detections matched to ground truth 2 or to the
  // crowd take over the ignored state.
  EXPECT_EQ(from_block.detection_ignores,
            (std::vector<bool>{false, true, true, true, false, true}));
}

// MatchKinds yields the kinds directly, without a record. The reference is the long way round:
// MatchCell fills a record and ClassifyDetection reads each of its entries. Two orders, three
// ranges and two ground truth counts make twelve comparisons.
TEST(MatchKinds, ClassifiesAsTheRecordOfMatchCellDoes) {
  // Crowds, an ignored ground truth, ties, detections outside a range and
  // a marked one, for every range and two rank orders.
  std::vector<InstanceAnnotation> detections = {
      Detection(11, 0.9, 50.0), Detection(12, 0.8, 5000.0),
      Detection(13, 0.7, 50.0), Detection(14, 0.6, 200.0)};
  // The only marked detection. It ranks last in the first order and first in the second, so the
  // mark is met at both ends of the ranking.
  detections[3].lvis_mark = true;
  const std::vector<InstanceAnnotation> ground_truths = {
      GroundTruth(1), GroundTruth(2, 5000.0), GroundTruth(3, 100.0, true, true),
      GroundTruth(4, 300.0), GroundTruth(5, 80.0, false, true)};
  // Row d belongs to detection d as listed above, not to a rank. The repeated 0.6 and 0.7 within a
  // row make one detection overlap two ground truths equally.
  const std::vector<double> ious = {0.6, 0.2, 0.9, 0.6, 0.55,  //
                                    0.55, 0.7, 0.1, 0.7, 0.0,  //
                                    0.0, 0.0, 0.8, 0.0, 0.95,  //
                                    0.6, 0.0, 0.0, 0.6, 0.6};
  // 0.6 equals several of the overlaps, which tests the boundary itself, and 1.0 is above the
  // largest overlap of 0.95, so nothing matches there.
  const std::vector<double> thresholds = {0.5, 0.6, 0.75, 1.0};
  const size_t T = thresholds.size();
  for (const std::vector<uint64_t>& order :
       {std::vector<uint64_t>{0, 1, 2, 3}, std::vector<uint64_t>{3, 2, 1, 0}}) {
    for (const std::array<double, 2>& range :
         {std::array<double, 2>{0.0, 1e10}, std::array<double, 2>{0.0, 150.0},
          std::array<double, 2>{150.0, 1e10}}) {
      // With g = 0 the cell has no ground truths although the rows keep five columns; the
      // unmatched detections must then be classified alike on both routes.
      for (size_t g : {size_t{0}, size_t{5}}) {
        MatchScratch scratch;
        ImageEvaluation record;
        std::vector<std::vector<double>> ranked;
        // Nested rows are read by rank, so they are put in rank order here. In the order {3, 2, 1,
        // 0} the first row is that of detection 3, ious[15] up to ious[19].
        for (uint64_t d : order) {
          ranked.emplace_back(ious.begin() + static_cast<std::ptrdiff_t>(5 * d),
                              ious.begin() + static_cast<std::ptrdiff_t>(5 * d + 5));
        }
        MatchCell(detections.data(), order, ground_truths.data(), g, ranked,
                  thresholds, range, &scratch, &record);
        std::vector<uint8_t> expected(T * order.size());
        for (size_t k = 0; k < expected.size(); ++k) {
          expected[k] = ClassifyDetection(record, k);
        }
        int valid = 0;
        // Counts the ground truths that are not ignored, the number recall is divided by, which
        // MatchKinds has to return.
        for (bool ignored : record.ground_truth_ignores) valid += !ignored;
        // The 99 is a filler, so that an entry MatchKinds leaves unwritten differs from the
        // expected kind.
        std::vector<uint8_t> kinds(T * order.size(), 99);
        EXPECT_EQ(MatchKinds(detections.data(), order, ground_truths.data(), g,
                             ranked, thresholds, range, &scratch, kinds.data(),
                             order.size()),
                  valid);
        EXPECT_EQ(kinds, expected) << range[0] << " " << range[1] << " " << g;
      }
    }
  }
}

// The overlap is 1e-11 short of the threshold and must still match, so the kernel cannot compare
// with a bare 1.0. Rounding in an overlap computation could otherwise cost identical shapes their
// match at the strictest threshold.
TEST(MatchCell, AThresholdOfOneAcceptsANearlyPerfectOverlap) {
  const std::vector<InstanceAnnotation> detections = {Detection(5, 0.5)};
  const std::vector<InstanceAnnotation> ground_truths = {GroundTruth(1)};
  const std::vector<double> ious = {1.0 - 1e-11};
  MatchScratch scratch;
  ImageEvaluation record;
  MatchCell(detections.data(), {0}, ground_truths.data(), 1,
            BlockRows{ious.data(), 1}, {1.0}, {0.0, 1e10}, &scratch, &record);
  EXPECT_EQ(record.detection_matches, (std::vector<int64_t>{1}));
  // An assertion rather than an expectation, because the next line would index an empty vector if
  // there were no pair.
  ASSERT_EQ(record.matched_pairs.size(), 1u);
  // The pair keeps the overlap as given, not the threshold it was compared with.
  EXPECT_EQ(record.matched_pairs[0].iou, 1.0 - 1e-11);
}

// One record of D detections at T thresholds, threshold-major.
ImageEvaluation Record(std::vector<int64_t> matches, std::vector<bool> ignores,
                       std::vector<double> scores,
                       std::vector<bool> ground_truth_ignores = {false}) {
  // The lengths are not checked against each other, since some tests need vectors that do not fit.
  // The default is one ground truth that counts, and matched_pairs stays empty.
  ImageEvaluation record;
  record.detection_matches = std::move(matches);
  record.detection_ignores = std::move(ignores);
  record.detection_scores = std::move(scores);
  record.ground_truth_ignores = std::move(ground_truth_ignores);
  return record;
}

// The rule in full: an ignored entry is neither kind; among the others a positive match is a true
// positive, exactly 0 a false positive, and a negative id neither.
TEST(ClassifyDetection, AnUnignoredMatchIsATruePositiveAndNoMatchAFalseOne) {
  struct Case {
    int64_t match;
    bool ignored;
    DetectionKind kind;
  };
  const Case cases[] = {
      {5, false, kTruePositive}, {0, false, kFalsePositive},
      {-3, false, kNeither},     {5, true, kNeither},
      {0, true, kNeither},       {-3, true, kNeither},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("match " + std::to_string(c.match) + ", ignored " +
                 std::to_string(c.ignored));
    // Entry 1 of two thresholds x one detection: the second threshold.
    const ImageEvaluation record =
        Record({0, c.match}, {true, c.ignored}, {0.5});
    // With one detection per threshold, entry 1 is 1 * 1 + 0. Entry 0 is ignored and so of neither
    // kind, hence reading it by mistake would fail the first two cases.
    EXPECT_EQ(ClassifyDetection(record, 1), c.kind);
  }
}

// The count is the number of match entries divided by the thresholds: 6 / 2 = 3 and 3 / 3 = 1. The
// last argument is a rank that must be below that count.
TEST(AlignedDetectionCount, ReturnsTheDetectionsPerThreshold) {
  const ImageEvaluation record =
      Record({1, 0, 0, 2, 0, 0}, std::vector<bool>(6, false), {0.9, 0.8, 0.7});
  EXPECT_EQ(AlignedDetectionCount(record, 2, 0), 3u);
  EXPECT_EQ(AlignedDetectionCount(
                Record({1, 0, 7}, {false, true, false}, {0.4}), 3, 0),
            1u);
}

// Each case breaks one condition. Zero thresholds must be refused before dividing by them; three
// entries do not split over two thresholds; rank 2 is one past the two detections; and an empty
// record has zero detections per threshold, so even rank 0 is outside it.
TEST(AlignedDetectionCount, RefusesRecordsThatDoNotFitTheThresholds) {
  struct Case {
    const char* what;
    ImageEvaluation record;
    int thresholds;
    size_t rank;
  };
  const std::vector<bool> four(4, false);
  const Case cases[] = {
      {"no thresholds", Record({1, 0, 0, 0}, four, {0.9, 0.8}), 0, 0},
      {"not a multiple", Record({1, 0, 0}, {false, false, false}, {0.9}), 2, 0},
      {"ignores differ", Record({1, 0, 0, 0}, {false, false}, {0.9, 0.8}), 2,
       0},
      {"scores differ", Record({1, 0, 0, 0}, four, {0.9, 0.8, 0.7}), 2, 0},
      {"rank past the end", Record({1, 0, 0, 0}, four, {0.9, 0.8}), 2, 2},
      {"empty record", Record({}, {}, {}), 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      AlignedDetectionCount(c.record, c.thresholds, c.rank);
      // Unlike FAIL, this does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(),
                   "Detection result buffers must be rectangular and aligned.");
    }
  }
}

// Sorted by score the detections are 0.9 true, 0.8 ignored, 0.6 false and 0.5 true. With three
// countable ground truths, recall runs 1/3, 1/3, 1/3, 2/3 and precision 1, 1, 1/2, 2/3. Taking the
// best precision at or after each point lifts the third value to 2/3.
TEST(ComputePrecisionRecallCurve, WritesWhatTheCurveKernelWrites) {
  // Two records of one cell, T = 1: a true positive, a false positive, an
  // ignored detection, and another true positive.
  std::vector<ImageEvaluation> records(2);
  records[0].detection_matches = {1, 0};
  records[0].detection_ignores = {false, false};
  records[0].detection_scores = {0.9, 0.6};
  records[0].ground_truth_ignores = {false, false};
  records[1].detection_matches = {0, 2};
  records[1].detection_ignores = {true, false};
  records[1].detection_scores = {0.8, 0.5};
  records[1].ground_truth_ignores = {false};
  std::vector<unsigned long> indices, order, ranks;
  std::vector<double> scores;
  const int valid = BuildSortedDetectionList(records, 0, 2, 10, &indices,
                                             &scores, &order, &ranks);
  ASSERT_EQ(valid, 3);
  const std::vector<double> thresholds = {0.0, 0.3, 0.5, 0.7};
  // No valid result is -1, so a cell the kernel skips stays visible.
  std::vector<double> precision(4, -1.0), score_table(4, -1.0), recall(1, -1.0);
  std::vector<double> curve_p, curve_r;
  ComputePrecisionRecallCurve(0, 1, 0, thresholds, 0, 1, valid, records,
                              indices, scores, order, ranks, &curve_p, &curve_r,
                              &precision, &score_table, &recall);
  EXPECT_DOUBLE_EQ(recall[0], 2.0 / 3.0);
  // Recall 0.0 and 0.3 are reached by the first detection, 0.5 only by the last, and 0.7 never. A
  // recall that is not reached gives 0 in both the precision and the score table.
  EXPECT_EQ(precision, (std::vector<double>{1.0, 1.0, 2.0 / 3.0, 0.0}));
  EXPECT_EQ(score_table, (std::vector<double>{0.9, 0.9, 0.5, 0.0}));
}

// Three recall thresholds are written into tables of two entries, so the third write would land at
// index 2. That position is found out only on arrival: recall and the first two cells are already
// written and stay so.
TEST(ComputePrecisionRecallCurve,
     AnOutputPositionPastTheTableFailsAfterTheEarlierCells) {
  std::vector<ImageEvaluation> records(1);
  records[0].detection_matches = {1};
  records[0].detection_ignores = {false};
  records[0].detection_scores = {0.9};
  records[0].ground_truth_ignores = {false};
  std::vector<unsigned long> indices, order, ranks;
  std::vector<double> scores;
  const int valid = BuildSortedDetectionList(records, 0, 1, 10, &indices,
                                             &scores, &order, &ranks);
  std::vector<double> precision(2, -1.0), score_table(2, -1.0), recall(1, -1.0);
  std::vector<double> curve_p, curve_r;
  EXPECT_THROW(
      {
        try {
          ComputePrecisionRecallCurve(0, 1, 0, {0.0, 0.5, 1.0}, 0, 1, valid,
                                      records, indices, scores, order, ranks,
                                      &curve_p, &curve_r, &precision,
                                      &score_table, &recall);
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(
              error.what(),
              "Precision or score output index is outside its output buffer.");
          // EXPECT_THROW checks only the type of the error. The inner handler compares the message
          // and passes the error on so that both are tested.
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(recall, (std::vector<double>{1.0}));
  EXPECT_EQ(precision, (std::vector<double>{1.0, 1.0}));
}

// Precision at the three detections is 1, 1/2 and 2/3, and recall 1/2, 1/2 and 1. The thresholds
// 0.0 and 0.5 therefore read the first point and 1.0 the last.
TEST(AccumulateCell, TheOfficialEpsilonChangesOnlyALoneFirstDetection) {
  // One image: a true positive, then a false positive, then a true one.
  const std::vector<ImageEvaluation> records = {
      Record({1, 0, 2}, {false, false, false}, {0.9, 0.8, 0.7},
             {false, false})};
  AccumulateSettings settings;
  settings.recall_thresholds = {0.0, 0.5, 1.0};
  settings.max_detections = {10};
  settings.T = settings.K = settings.A = settings.M = settings.I = 1;
  settings.R = 3;
  Tables core = AllocateTables(settings);
  AccumulateScratch scratch;
  AccumulateCell(settings, records, 0, 0, 0, &scratch, &core);
  settings.official_epsilon = true;
  Tables official = AllocateTables(settings);
  AccumulateCell(settings, records, 0, 0, 0, &scratch, &official);
  // tp / (tp + fp + 2**-52) rounds away from tp / (tp + fp) only at 1 / 1.
  EXPECT_EQ(core.precision, (std::vector<double>{1.0, 1.0, 2.0 / 3.0}));
  // 1 + 2**-52 is the next double after 1, so the first quotient changes. Near 3 doubles are
  // 2**-51 apart: adding 2**-52 lands halfway and rounds back to 3, which leaves 2 / 3 as it was.
  EXPECT_EQ(official.precision,
            (std::vector<double>{1.0 / (1.0 + 0x1p-52), 1.0 / (1.0 + 0x1p-52),
                                 2.0 / 3.0}));
  EXPECT_EQ(official.recall, core.recall);
  EXPECT_EQ(official.scores, core.scores);
}

// Builds one set of tables with AccumulateCell and another cell by cell through the public curve
// function. The input has equal scores in both images, an ignored ground truth and detection
// limits of 1 and 10, so tie order and cut-off must agree too.
TEST(ComputePrecisionRecallCurve, GivesTheTablesOfTheCellAccumulation) {
  // Two images of one cell at two thresholds (T = 2, threshold-major).
  std::vector<ImageEvaluation> records = {
      Record({3, 0, 0, 3, 0, 0}, {false, false, true, false, false, false},
             {0.9, 0.7, 0.7}, {false, true}),
      Record({0, 8, 0, 0}, {false, false, false, true}, {0.8, 0.7},
             {false, false})};
  AccumulateSettings settings;
  settings.recall_thresholds = {0.0, 0.2, 1.0 / 3.0, 0.5, 0.9};
  settings.max_detections = {1, 10};
  settings.T = 2;
  settings.R = 5;
  settings.K = settings.A = 1;
  settings.M = 2;
  settings.I = 2;
  Tables tables = AllocateTables(settings);
  AccumulateScratch scratch;
  AccumulateCell(settings, records, 0, 0, 0, &scratch, &tables);

  std::vector<unsigned long> indices, order, ranks, first_only;
  std::vector<double> scores;
  const int valid = BuildSortedDetectionList(records, 0, 2, 10, &indices,
                                             &scores, &order, &ranks);
  ASSERT_EQ(valid, 3);
  // Imitates a detection limit of 1 without building the list again: only detections of rank 0 in
  // their own image stay, here those of 0.9 and 0.8, still sorted by score.
  for (unsigned long j : order) {
    if (ranks[j] < 1) first_only.push_back(j);
  }
  Tables wrapped = AllocateTables(settings);
  std::vector<double> curve_p, curve_r;
  for (int m = 0; m < 2; ++m) {
    for (int t = 0; t < 2; ++t) {
      // Precision is laid out by threshold, recall threshold and limit, so entry (t, r, m) is at
      // (t * 5 + r) * 2 + m: the call gets the start for r = 0 and a stride of 2. Recall has no r
      // axis, hence t * 2 + m.
      ComputePrecisionRecallCurve(
          t * 5 * 2 + m, 2, t * 2 + m, settings.recall_thresholds, t, 2, valid,
          records, indices, scores, m == 0 ? first_only : order, ranks,
          &curve_p, &curve_r, &wrapped.precision, &wrapped.scores,
          &wrapped.recall);
    }
  }
  EXPECT_EQ(wrapped.precision, tables.precision);
  EXPECT_EQ(wrapped.scores, tables.scores);
  EXPECT_EQ(wrapped.recall, tables.recall);
  // At the first threshold, all detections by score: a true positive, two
  // false ones, the ignored one, a true positive; recall 0.5 is first
  // reached at the last, with precision 2 / 4.
  EXPECT_EQ(wrapped.recall[1], 2.0 / 3.0);
  // Index 3 * 2 + 1 is the first overlap threshold, the fourth recall threshold (0.5) and the
  // limit of 10.
  EXPECT_EQ(wrapped.precision[3 * 2 + 1], 0.5);
}

// The arguments of one valid call, each of which a case may spoil.
struct CurveCall {
  // The recall table below has a single entry, so 0 is the only valid index.
  long recall_index = 0;
  // The second of two thresholds, so a kernel that ignored this index and read from the start of
  // the record would give other precisions.
  int iou_index = 1;
  int iou_count = 2;
  // One record with two detections at two thresholds: the first detection is matched at threshold
  // 0, the second at threshold 1.
  std::vector<ImageEvaluation> evaluations = {
      Record({5, 0, 0, 7}, {false, false, false, false}, {0.9, 0.4})};
  // For each detection, the position of its record in `evaluations`; both come from the only one.
  // `ranks` holds the position within that record, and `order` lists the detections by descending
  // score.
  std::vector<unsigned long> evaluation_indices = {0, 0};
  std::vector<double> scores = {0.9, 0.4};
  std::vector<unsigned long> order = {0, 1};
  std::vector<unsigned long> ranks = {0, 1};
  // Two entries each, one for each recall threshold that Run passes.
  std::vector<double> precision = std::vector<double>(2, -1.0);
  std::vector<double> score_table = std::vector<double>(2, -1.0);
  std::vector<double> recall = {-1.0};

  void Run() {
    std::vector<double> curve_p, curve_r;
    ComputePrecisionRecallCurve(0, 1, recall_index, {0.0, 0.5}, iou_index,
                                iou_count, 2, evaluations, evaluation_indices,
                                scores, order, ranks, &curve_p, &curve_r,
                                &precision, &score_table, &recall);
  }
};

TEST(ComputePrecisionRecallCurve, ReadsTheGivenThreshold) {
  CurveCall call;
  call.Run();
  // At threshold 1 the first detection is unmatched, the second matched.
  EXPECT_EQ(call.recall, (std::vector<double>{0.5}));
  // The false positive comes first, so precision runs 0, 1/2 and the best value from each point on
  // is 1/2 for both. Threshold 0 would give the same recall but a precision of 1, which is how a
  // wrong index shows here.
  EXPECT_EQ(call.precision, (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(call.score_table, (std::vector<double>{0.9, 0.4}));
}

// Every case starts from a fresh valid call and spoils one argument, so the message can be traced
// to that argument alone.
TEST(ComputePrecisionRecallCurve, BadPositionsFailBeforeAnyOutputIsWritten) {
  struct Case {
    const char* message;
    void (*spoil)(CurveCall*);
  };
  // Some of these pass the simpler bounds. An iou_count of 3 cannot divide four match entries;
  // rank 2 exists in `ranks` but the record has only two detections per threshold; an iou_index of
  // 2 would start at entry 2 * 2 = 4, just past the end.
  const Case cases[] = {
      {"Recall output index is outside the output buffer.",
       [](CurveCall* c) { c->recall_index = 1; }},
      {"Recall output index is outside the output buffer.",
       [](CurveCall* c) { c->recall_index = -1; }},
      {"Detection indices require at least one evaluation.",
       [](CurveCall* c) { c->evaluations.clear(); }},
      {"Detection index is outside the accumulated evaluation inputs.",
       [](CurveCall* c) { c->order = {0, 2}; }},
      {"Detection index is outside the accumulated evaluation inputs.",
       [](CurveCall* c) { c->ranks.pop_back(); }},
      {"Evaluation index is outside the available evaluations.",
       [](CurveCall* c) { c->evaluation_indices = {0, 1}; }},
      {"Detection result buffers must be rectangular and aligned.",
       [](CurveCall* c) { c->iou_count = 3; }},
      {"Detection result buffers must be rectangular and aligned.",
       [](CurveCall* c) { c->ranks = {0, 2}; }},
      {"Detection result index is outside its evaluation buffers.",
       [](CurveCall* c) { c->iou_index = 2; }},
      {"Detection result index is outside its evaluation buffers.",
       [](CurveCall* c) { c->iou_index = -1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    CurveCall call;
    c.spoil(&call);
    try {
      call.Run();
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
    // In several cases the first detection is valid and only the second is bad. Untouched tables
    // show that all positions are checked before the first write.
    EXPECT_EQ(call.recall, (std::vector<double>{-1.0}));
    EXPECT_EQ(call.precision, (std::vector<double>{-1.0, -1.0}));
    EXPECT_EQ(call.score_table, (std::vector<double>{-1.0, -1.0}));
  }
}

// A 3-image, 2-category grid in either layout, with the records per pair
// given image-major; `listed` also records the filled pairs, as the
// front end's grouping does.
EvaluationPairs SparsePairs(bool category_major, bool listed) {
  // Entry i * 2 + c is the pair of image i and category c. Ground truths fill (0, 1) and (2, 0),
  // detections (0, 0) and (2, 0): one pair has both, two have one kind, and image 1 has nothing.
  const std::vector<std::vector<double>> gt_scores = {{}, {0}, {}, {}, {0, 0}, {}};
  const std::vector<std::vector<double>> dt_scores = {{0.2, 0.9, 0.5}, {}, {}, {}, {0.4}, {}};
  EvaluationPairs pairs;
  pairs.I = 3;
  pairs.C = 2;
  // Has to be set before `fill` runs, because ImageOf and CategoryOf depend on the layout.
  pairs.category_major = category_major;
  const auto fill = [&pairs, listed](const std::vector<std::vector<double>>& given,
                                     FlatInstanceGrid* grid) {
    // Six pairs need seven offsets: the records of position `at` run from offsets[at] up to, but
    // not including, offsets[at + 1], and an empty pair repeats the offset.
    grid->offsets.assign(7, 0);
    std::vector<size_t> filled;
    for (size_t at = 0; at < 6; ++at) {
      // The pair at layout position `at`.
      const int64_t i = pairs.ImageOf(at), c = pairs.CategoryOf(at);
      // Translates the layout position into the image-major input. Position 1 is image 0, category
      // 1 in the image-major grid but image 1, category 0 in the category-major one, so it reads
      // given[1] or given[2].
      for (double score : given[static_cast<size_t>(i * 2 + c)]) {
        grid->records.emplace_back(grid->records.size() + 1, score, 1.0, false, false, false);
      }
      grid->offsets[at + 1] = grid->records.size();
      if (grid->cell_size(at) > 0) filled.push_back(at);
    }
    // Without the list the grid looks as if nobody had recorded its filled pairs, and the kernels
    // have to find them from the offsets.
    if (listed) grid->filled = filled;
  };
  fill(gt_scores, &pairs.ground_truths);
  fill(dt_scores, &pairs.detections);
  return pairs;
}

TEST(NonEmptyPairs, FilledListsGiveWhatAPassOverEveryPairGives) {
  for (bool category_major : {false, true}) {
    for (int limit : {1, 2, 100}) {
      SCOPED_TRACE(std::to_string(category_major) + " limit " + std::to_string(limit));
      EvaluationPairs scanned = SparsePairs(category_major, false);
      EvaluationPairs listed = SparsePairs(category_major, true);
      const CategoryImages a = NonEmptyPairs(scanned);
      const CategoryImages b = NonEmptyPairs(listed);
      // Category 0 owns images[0] and images[1], which are images 0 and 2; category 1 owns
      // images[2], image 0. A pair counts if it has either kind of record, and (2, 0), which has
      // both, appears once.
      EXPECT_EQ(a.offsets, (std::vector<size_t>{0, 2, 3}));
      EXPECT_EQ(a.images, (std::vector<int64_t>{0, 2, 0}));
      EXPECT_EQ(b.offsets, a.offsets);
      EXPECT_EQ(b.images, a.images);
      RankDetectionPairs(limit, 2, &scanned);
      RankDetectionPairs(limit, 2, &listed);
      EXPECT_EQ(listed.order_offsets, scanned.order_offsets);
      EXPECT_EQ(listed.orders, scanned.orders);
      // Pair (0, 0) ranks 0.9, 0.5, 0.2, cut to the limit.
      const size_t first = scanned.order_offsets[scanned.Pair(0, 0)];
      // Orders hold positions within the pair, not scores: 0.9 is the second of 0.2, 0.9, 0.5, so
      // position 1 comes first at every limit.
      EXPECT_EQ(scanned.orders[first], 1u);
      // The last offset is the number of ranked detections. Pair (0, 0) gives up to three and (2,
      // 0) one, so the limits 1, 2 and 100 make 2, 3 and 4.
      EXPECT_EQ(scanned.order_offsets.back(), static_cast<size_t>(std::min(limit, 3) + 1));
    }
  }
}

// Going from the right, the best precision so far turns 1, 0.5, 0.8, 0.25 into 1, 0.8, 0.8, 0.25.
// Each step in recall is multiplied by the value at its right end: 0.5 * 0.8, then a step of no
// width, then 0.5 * 0.25.
TEST(CalcAuc, SumsRectanglesUnderTheEnvelope) {
  EXPECT_EQ(calc_auc({0.0L, 0.5L, 0.5L, 1.0L}, {1.0L, 0.5L, 0.8L, 0.25L}),
            0.5L * 0.8L + 0.5L * 0.25L);
  // Recall and precision are read in pairs, so lists of different length are refused.
  EXPECT_THROW(calc_auc({0.0L, 1.0L}, {1.0L}), std::invalid_argument);
}

}  // namespace
}  // namespace coco_eval::COCOeval
