#pragma once

#include "stars/requestwords.h"
#include "stars/stars.h"

#include <QList>

// The request words a node answers and the Ask signals they raise, in the same order, from the
// program's own table.
#define QUORVANT_TEST_WORD(word, signal, slot) #word,
inline const char *const requestWords[] = {QUORVANT_FOR_EACH_REQUEST(QUORVANT_TEST_WORD)};
#undef QUORVANT_TEST_WORD

using RequestSignal = void (Stars::*)(SMsg);
#define QUORVANT_TEST_SIGNAL(word, signal, slot) &Stars::signal,
inline const RequestSignal wordSignals[] = {QUORVANT_FOR_EACH_REQUEST(QUORVANT_TEST_SIGNAL)};
#undef QUORVANT_TEST_SIGNAL

// The signals, each once, in the order of the first word that raises it.
inline QList<RequestSignal> requestSignals()
{
    QList<RequestSignal> distinct;
    for (const RequestSignal each : wordSignals)
        if (!distinct.contains(each))
            distinct << each;
    return distinct;
}

// Where the signal of the word of kind stands in requestSignals().
inline int signalIndexOf(int kind)
{
    return int(requestSignals().indexOf(wordSignals[kind]));
}
