/*
 * Keeps secrets in the system's keychain and reports each result as an Outcome. Every operation
 * creates a job, prepares it, connects the finished handler and only then starts it, so the call
 * returns before the answer is known. The handlers hold a copy of the callback and nothing of the
 * store.
 */
#include "app/secret_store.hpp"

#include <qt6keychain/keychain.h>

#include <QObject>

namespace tagarel {

namespace {

Outcome keychainError(const QKeychain::Job* job) {
  return Outcome::failure(
      QStringLiteral("armazenamento protegido do sistema indisponível (%1)").arg(job->errorString()).toStdString());
}

class KeychainStore final : public SecretStore {
 public:
  explicit KeychainStore(QString service) : service_(std::move(service)) {}

  void get(const std::string& key, Done done) override {
    auto* job = new QKeychain::ReadPasswordJob(service_);
    prepare(job, key);
    QObject::connect(job, &QKeychain::Job::finished, [done](QKeychain::Job* j) {
      auto* read = static_cast<QKeychain::ReadPasswordJob*>(j);
      if (j->error() == QKeychain::NoError) return done(Outcome::success(read->textData().toStdString()));
      // A missing entry is a success without a value, which lets the caller tell "never saved"
      // from a storage failure.
      if (j->error() == QKeychain::EntryNotFound) return done(Outcome::success());
      done(keychainError(j));
    });
    job->start();
  }

  void set(const std::string& key, const std::string& value, Done done) override {
    auto* job = new QKeychain::WritePasswordJob(service_);
    prepare(job, key);
    job->setTextData(QString::fromStdString(value));
    QObject::connect(job, &QKeychain::Job::finished, [done](QKeychain::Job* j) {
      done(j->error() == QKeychain::NoError ? Outcome::success() : keychainError(j));
    });
    job->start();
  }

  void remove(const std::string& key, Done done) override {
    auto* job = new QKeychain::DeletePasswordJob(service_);
    prepare(job, key);
    QObject::connect(job, &QKeychain::Job::finished, [done](QKeychain::Job* j) {
      // The goal is that the entry is absent, so one that never existed is no error.
      const bool gone = j->error() == QKeychain::NoError || j->error() == QKeychain::EntryNotFound;
      done(gone ? Outcome::success() : keychainError(j));
    });
    job->start();
  }

 private:
  void prepare(QKeychain::Job* job, const std::string& key) {
    // The job frees itself once finished; callers must not delete it or keep the pointer.
    job->setAutoDelete(true);
    job->setInsecureFallback(false);  // never a plain-text file when no secret store runs
    job->setKey(QString::fromStdString(key));
  }
  QString service_;
};

}  // namespace

std::unique_ptr<SecretStore> makeSecretStore(const QString& service) {
  return std::make_unique<KeychainStore>(service);
}

}  // namespace tagarel
