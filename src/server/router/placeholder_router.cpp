// placeholder until the router unit lands
