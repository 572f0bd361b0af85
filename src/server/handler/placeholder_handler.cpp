// placeholder until the handlers land
