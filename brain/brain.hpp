#pragma once
// The brain's models and scoring rules. This folder owns the model interface
// (model.hpp) with the decision types, questions and answers
// (decision.hpp), the registry of models (registry.hpp), today's rules
// (baseline.hpp) and the Bayesian placement model (bayes.hpp); the proper
// scoring rules and calibration (score.hpp), the model-versus-baseline
// verdicts (versus.hpp) and the champion-challenger detectors
// (evidence.hpp); what a run end tells (check_end.hpp), check descriptions
// (describe.hpp), the offer order (offer_order.hpp), seeds and draws
// (seed.hpp), the host's answer check (answer_check.hpp), the pins file
// (pins.hpp), the state head and selection rules (head.hpp), and every
// model state's records with their JSON forms (*_state.hpp, read back by
// the frame of record_form.hpp; compact text by json_text.hpp).
//
// It calls base (errors, JSON text) and core (facts, the clock). The brain
// host and driver in daemon/brain/ call it; nothing here runs a thread or
// takes a lock.

#include "brain/answer_check.hpp"
#include "brain/baseline.hpp"
#include "brain/bayes.hpp"
#include "brain/check_end.hpp"
#include "brain/decision.hpp"
#include "brain/describe.hpp"
#include "brain/evidence.hpp"
#include "brain/head.hpp"
#include "brain/model.hpp"
#include "brain/offer_order.hpp"
#include "brain/pins.hpp"
#include "brain/registry.hpp"
#include "brain/score.hpp"
#include "brain/seed.hpp"
#include "brain/services.hpp"
#include "brain/versus.hpp"
