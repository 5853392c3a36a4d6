// The "SysInlet" source driver: captures stereo audio from the computer's
// sound system and sends it into the graph as an IDN-Stream audio channel.
// Its one feed style, "PCM" (PCMFeed.h), reads the capture device on the
// feed's tap thread; the feed's trunks and jacks only name where the stream
// goes: the patch of the first jack of the first trunk.
#pragma once

#include "shared/TapSource.h"

class SysInletDriver : public TapSourceDriver {
public:
    explicit SysInletDriver(IDD_SETUP_PARAM* setup);
    // Style exactly "PCM": a PCMFeed. Faults "No style provided", "Unknown
    // style: %s".
    SourceFeed* newFeed(IDD_ENV* env, IDD_SETUP_PARAM* setup) override;
};

// What every feed of the driver shares: its trunks are SysInletTrunks.
class SysInletFeed : public TapSourceFeed {
public:
    SysInletFeed(SourceDriver* driver, IDD_SETUP_PARAM* setup);
    SourceTrunk* newTrunk(IDD_ENV* env, IDD_SETUP_PARAM* setup) override;
};

class SysInletTrunk : public TapSourceTrunk {
public:
    SysInletTrunk(SourceFeed* feed, IDD_SETUP_PARAM* setup);
    SourceJack* newJack(IDD_ENV* env, IDD_PATCH* patch, IDD_SETUP_PARAM* setup) override;
};

class SysInletJack : public TapSourceJack {
public:
    SysInletJack(SourceTrunk* trunk, IDD_PATCH* patch, IDD_SETUP_PARAM* setup);
};

extern IDD_SOURCE_DRIVER systemInlet_driver;
