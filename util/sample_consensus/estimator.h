#ifndef ORVANDEL_UTIL_SAMPLE_CONSENSUS_ESTIMATOR_H_
#define ORVANDEL_UTIL_SAMPLE_CONSENSUS_ESTIMATOR_H_

// What a model must provide to be estimated by sample consensus: the size of a
// minimal sample, a solver that turns a sample into zero or more candidate
// models, and the residual of one datum under a model. The remaining
// operations have defaults that suit most models.

#include <cstddef>
#include <vector>

namespace theia {

template <typename DatumType, typename ModelType>
class Estimator {
 public:
  using Datum = DatumType;
  using Model = ModelType;

  Estimator() = default;
  virtual ~Estimator() = default;

  // Number of data in a minimal sample.
  virtual int sampleSize() const = 0;

  // Replaces `models` with the candidates that fit the minimal sample `data`;
  // false when there is none.
  virtual bool estimateModel(const std::vector<Datum> &data, std::vector<Model> *models) const = 0;

  // Estimation from more data than a minimal sample.
  virtual bool estimateModelNonminimal(const std::vector<Datum> &data,
                                       std::vector<Model> *models) const {
    return estimateModel(data, models);
  }

  // Improves a model on a set of data; the default keeps it as it is.
  virtual bool refineModel(const std::vector<Datum> & /*data*/, Model * /*model*/) const {
    return true;
  }

  // Residual of one datum; a datum is an inlier when it lies below the error
  // threshold of the sample consensus.
  virtual double error(const Datum &datum, const Model &model) const = 0;

  // Called by the sample consensus once per estimation, before any model is
  // scored, with the data that residuals() will be given; an estimator may
  // lay the data out for a faster residuals() here.
  virtual void prepareData(const std::vector<Datum> & /*data*/) const {}

  // Residuals of all data, in data order, into `residuals` (resized).
  void residuals(const std::vector<Datum> &data, const Model &model,
                 std::vector<double> *residuals) const {
    residuals->resize(data.size());
    residualsOfRange(data, model, 0, data.size(), residuals->data());
  }

  // Residuals of data[begin, end) into out[0, end - begin): the sample
  // consensus scores a candidate block by block, so that it can stop once
  // the candidate cannot win. The default scores each datum by error().
  virtual void residualsOfRange(const std::vector<Datum> &data, const Model &model,
                                std::size_t begin, std::size_t end, double *out) const {
    for (std::size_t i = begin; i < end; ++i) out[i - begin] = error(data[i], model);
  }

  // The maximum-likelihood cost of `model` (see MLEQualityMeasurement) on all
  // of `data`: from zero, each datum in order adds its residual when that is
  // below `threshold`, else `threshold`; `inlierCount` receives the number
  // below. The sum may stop as soon as it is no longer below `bound`, and the
  // cost is then at least `bound` and the count incomplete. An estimator that
  // fuses residuals and sum can stop within what would be a block of
  // residualsOfRange(). False (the default) when it does not for these data:
  // the sample consensus then scores by residualsOfRange().
  virtual bool truncatedCost(const std::vector<Datum> & /*data*/, const Model & /*model*/,
                             double /*threshold*/, double /*bound*/, double * /*cost*/,
                             int * /*inlierCount*/) const {
    return false;
  }

  // Candidates that are not valid are skipped by the sample consensus.
  virtual bool validModel(const Model & /*model*/) const { return true; }
};

}  // namespace theia

#endif  // ORVANDEL_UTIL_SAMPLE_CONSENSUS_ESTIMATOR_H_
