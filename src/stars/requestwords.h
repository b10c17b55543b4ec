#pragma once

// The request words of the Stars protocol, in the order of their kinds 0 to 15: the word, the
// signal of Stars that carries a request of it, and the slot of MainWindow that serves it. The
// record's parser, the client's dispatch, the window's connections and the tests all read this
// one table, each taking the columns it knows of.
#define QUORVANT_FOR_EACH_REQUEST(REQUEST)                                                        \
    REQUEST(IsBusy, AskIsBusy, AnsIsBusy)                                                         \
    REQUEST(GetValue, AskGetValue, AnsGetValue)                                                   \
    REQUEST(SetValue, AskSetValue, AnsSetValue)                                                   \
    REQUEST(SetValueREL, AskSetValueREL, AnsSetValue)                                             \
    REQUEST(GetSpeedSelected, AskGetSpeedSelected, AnsGetSpeedSelected)                           \
    REQUEST(SpeedHigh, AskSpeedHigh, AnsSelectSpeed)                                              \
    REQUEST(SpeedMiddle, AskSpeedMiddle, AnsSelectSpeed)                                          \
    REQUEST(SpeedLow, AskSpeedLow, AnsSelectSpeed)                                                \
    REQUEST(Stop, AskStop, AnsStop)                                                               \
    REQUEST(Remote, AskRemote, AnsRemote)                                                         \
    REQUEST(StopEmergency, AskStopEmergency, AnsStopEmergency)                                    \
    REQUEST(Standby, AskStandby, AnsStandby)                                                      \
    REQUEST(SyncRun, AskSyncRun, AnsSyncRun)                                                      \
    REQUEST(SetHighSpeed, AskSetSpeed, AnsSetSpeed)                                               \
    REQUEST(SetMiddleSpeed, AskSetSpeed, AnsSetSpeed)                                             \
    REQUEST(SetLowSpeed, AskSetSpeed, AnsSetSpeed)
