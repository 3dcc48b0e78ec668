// Ownership's start and its steps in the core runtime: at start the record and the gate's
// slots, the cloud check of the owner certificate, attestation and the factory record; once
// the cloud link is up the share grants; on every pass the pending record write and the cloud
// sync, then (after the button) the enrollment window; at dispose the share grants first; the
// window's button handler.
#pragma once

// Start: fills the gate's slots (OwnerTrust_InstallGate) and the share layer's issued callback
// (OwnerTrust_CloudSync_KickShareSync), then loads the ownership record: OwnerTrust_Load's
// result.
int OwnerTrust_Initialize();
// Registers the steps with the runtime (before VornCore_Init): VornCore_RegisterSteps's result.
int OwnerTrust_RegisterSteps();
