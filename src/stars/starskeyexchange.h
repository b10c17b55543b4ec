#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>

class QIODevice;
class QTimer;

// The node's admission on a new connection to the Stars server: the server's first line, a
// number, is the challenge, answered with the node's name and the key the number picks from
// the node's keys; the next line that is not the challenge again is the server's verdict. Each
// line is awaited for the time-out, and one whose line feed never comes is taken after a short
// wait. The key goes to the server and nowhere else: the trace and the debug output show it
// masked.
class StarsKeyExchange : public QObject
{
    Q_OBJECT

public:
    explicit StarsKeyExchange(QObject *parent = nullptr);

    // Adds the words of keyFileName.key, or when it holds none, those of the built-in
    // :nodeName.key, to the keys of the node nodeName. False when neither holds a key.
    bool LoadKeys(const QString &keyFileName, const QString &nodeName);
    void SetTimeout(std::chrono::milliseconds timeout);

    // The connection is made: the challenge is awaited on device.
    void Start(QIODevice *device);
    // Bytes have arrived on the device.
    void Receive();
    // Nothing more is awaited, and the device is left alone.
    void Stop();

    // The reply to challenge, a line as received; empty without keys. Its key is masked from
    // then on.
    QByteArray Reply(const QByteArray &challenge);
    // line as the trace and the debug output may show it: without its line feed, control
    // characters written out, the key of the last reply masked.
    QByteArray Masked(const QByteArray &line) const;
    // Whether a verdict refuses the node: its text, after the address when it has one, is an
    // error answer.
    static bool Refusal(const QByteArray &verdict);
    // The words of a key file, as LoadKeys reads them, appended to words; false, with the
    // reason in error when given, when it cannot be opened.
    static bool ReadKeyWords(const QString &fileName, QStringList *words,
                             QString *error = nullptr);

signals:
    // The verdict has come. cut: it filled the read limit, so the rest of its line is still to
    // come.
    void VerdictReceived(const QByteArray &verdict, bool cut);
    // The server has sent its challenge once more, line as received, while the verdict is
    // awaited; it is not answered, and the verdict is still to come.
    void ChallengeRepeated(const QByteArray &line);
    // No challenge or no verdict within the time-out; the debug output says which.
    void TimedOut();

private:
    enum class Stage { Idle, Challenge, Verdict };
    enum class KeyFile { CannotOpen, NoKey, Read };

    KeyFile ReadKeyFile(const QString &fileName);
    bool LineArrived();
    void TakeLine();
    void AnswerChallenge();
    void TakeVerdict();
    void WaitExpired();

    QString nodeName;
    QStringList keys;
    // The key of the last reply, kept out of the logs.
    QByteArray sentKey;
    // The challenge answered, simplified, to tell its repetition from the verdict.
    QByteArray challenge;
    Stage stage = Stage::Idle;
    QIODevice *device = nullptr;
    std::chrono::milliseconds timeout{0};
    QTimer *waitTimer = nullptr;
    // Runs from the first byte of a line until its line feed.
    QTimer *partialLineTimer = nullptr;
};
