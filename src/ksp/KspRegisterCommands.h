// The commands of KspRegister. Each prints how its steps went on the standard output and
// goes on after a failed step.
#pragma once

// Registers the key storage provider with imageName as its user-mode image.
void RegisterProvider(const char* imageName);
void UnRegisterProvider(const char* providerName);
// Lists the registered providers, numbered from 0, with their aliases and images.
void EnumProviders();
