// The audio tests' sound cards (the virtual ALSA card, pacing) built into the
// manager tests too, so the manager drives the real engine on the same card.
#include "../../audio/support/soundcards.cpp"
