// placeholder until the vcenter unit lands
